// Entry points without a handle. Most of them perform a handle function on
// the default device; the rest call a body of the same name.
#include <cstdint>

#include "api/nq_api.h"
#include "api/nq_api_state.h"

extern "C" {

NQ_API void nq_initialize(int32_t pipesize, int32_t packetlength) { NqInitialize(pipesize, packetlength); }

NQ_API const char* nq_geterrorstring(int32_t ierr) { return NqGetErrorString(static_cast<TNQStatus>(ierr)); }

}  // extern "C"
