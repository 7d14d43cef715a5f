// The reader's queue depth by packet size, taken from the library's own
// header in a unit of its own: that header's status codes clash with the
// public header's, which the benchmark includes.
#include <cstdint>

#include "core/nq_acquisition.h"

std::uint32_t LibraryQueuedReads(std::uint32_t PacketLength) { return NqReaderQueuedReads(PacketLength); }
