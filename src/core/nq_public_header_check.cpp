// Compile-time agreement of the public header with the library's own
// definitions: the status codes of include/orvena.h against core/nq_errors.h,
// and the version in core/nq_version.h against the project's version, which
// the build passes in as ORVENA_VERSION_MAJOR, _MINOR and _PATCH; also the
// reader priorities and the endless wait. Nothing here ends up in the object
// code.
#include <stddef.h>
#include <stdint.h>

#include "core/nq_constants.h"
#include "core/nq_errors.h"
#include "core/nq_ringbuffer.h"
#include "core/nq_version.h"

// The header as a host program sees it, in a namespace of its own so that its
// status enumeration stands beside the library's constants of the same names.
namespace PublicHeader {
#undef ORVENA_BUILDING_LIBRARY
#include "orvena.h"
inline constexpr auto NQ_INFINITE_VALUE = NQ_INFINITE;
}  // namespace PublicHeader
#undef NQ_INFINITE

#define NQ_SAME_STATUS(Name)                                                        \
  static_assert(static_cast<TNQStatus>(PublicHeader::Name) == Name,                \
                #Name " differs between include/orvena.h and src/core/nq_errors.h")

NQ_SAME_STATUS(NQ_OK);
NQ_SAME_STATUS(NQ_ERR_NO_DEVICES_ATTACHED);
NQ_SAME_STATUS(NQ_ERR_DEVICE_INDEX_OUT_OF_RANGE);
NQ_SAME_STATUS(NQ_ERR_SERIAL_NUM_NOT_FOUND);
NQ_SAME_STATUS(NQ_ERR_INVALID_HANDLE);
NQ_SAME_STATUS(NQ_ERR_DEVICE_ACTIVE);
NQ_SAME_STATUS(NQ_ERR_CONTROL_TRANSFER);
NQ_SAME_STATUS(NQ_ERR_TIMEOUT);
NQ_SAME_STATUS(NQ_ERR_DEVICE_ALREADY_OPEN);
NQ_SAME_STATUS(NQ_ERR_NOT_IMPLEMENTED);
NQ_SAME_STATUS(NQ_ERR_ALLOCATE_THREADPARAM_MEM);
NQ_SAME_STATUS(NQ_ERR_PATH_INVALID_HANDLE);
NQ_SAME_STATUS(NQ_ERR_INVALID_DATALEN);
NQ_SAME_STATUS(NQ_ERR_I2C_NACK);
NQ_SAME_STATUS(NQ_ERR_I2C_ERROR);
NQ_SAME_STATUS(NQ_ERR_I2C_UNKNOWN);
NQ_SAME_STATUS(NQ_ERR_I2C_MUX_DISABLED);
NQ_SAME_STATUS(NQ_ERR_INVALID_PACKETLENGTH);
NQ_SAME_STATUS(NQ_ERR_CMD_NOT_SUPPORTED);
NQ_SAME_STATUS(NQ_ERR_PIPE_CANCELLED);
NQ_SAME_STATUS(NQ_ERR_INVALID_TIMEOUT);
NQ_SAME_STATUS(NQ_ERR_INVALID_THREAD_PRIORITY);
NQ_SAME_STATUS(NQ_ERR_THREAD_PRIORITY_FAILED);
NQ_SAME_STATUS(NQ_ERROR_FLASH_LASTERR_LEN);
NQ_SAME_STATUS(NQ_ERROR_FLASH_CONNECT);
NQ_SAME_STATUS(NQ_ERROR_FLASH_DISCONNECT);
NQ_SAME_STATUS(NQ_ERROR_FLASH_PAGESIZE_LEN);
NQ_SAME_STATUS(NQ_ERROR_FLASH_FACTORYIMAGE);
NQ_SAME_STATUS(NQ_ERROR_FLASH_BOOTIMAGE);
NQ_SAME_STATUS(NQ_ERROR_FLASH_ENDWRITEIMAGE);
NQ_SAME_STATUS(NQ_ERROR_FLASH_STARTIMAGEADD);
NQ_SAME_STATUS(NQ_ERROR_FLASH_STARTIMAGEREPLACE);
NQ_SAME_STATUS(NQ_ERROR_FLASH_WRITEIMAGEPAGE);
NQ_SAME_STATUS(NQ_ERR_FLASH_SECURITY);

#undef NQ_SAME_STATUS

static_assert(PublicHeader::NQ_INFINITE_VALUE == NQ_INFINITE);
static_assert(PublicHeader::NQ_THREAD_PRIORITY_NORMAL == NQ_THREAD_PRIORITY_NORMAL &&
              PublicHeader::NQ_THREAD_PRIORITY_ABOVE_NORMAL == NQ_THREAD_PRIORITY_ABOVE_NORMAL &&
              PublicHeader::NQ_THREAD_PRIORITY_HIGH == NQ_THREAD_PRIORITY_HIGH);

// export_list_check compares the names of both lists as text, so that a code
// added to one file only is found as well.

static_assert(NQ_VERSION_MAJOR == ORVENA_VERSION_MAJOR && NQ_VERSION_MINOR == ORVENA_VERSION_MINOR &&
                  NQ_VERSION_RELEASE == ORVENA_VERSION_PATCH,
              "core/nq_version.h differs from the project's version in CMakeLists.txt");
static_assert(NQ_VERSION_BUILD == 0, "the version record (nq_version.cpp) writes the build number as 0");
static_assert(NQ_LIB_VERSION == ((NQ_VERSION_MAJOR << 8) | NQ_VERSION_MINOR),
              "the version word of nq_libversion differs from the version numbers");
