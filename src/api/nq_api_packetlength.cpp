// The packet length that the module's micro-controller reports: the number
// of bytes that one bulk read of the image stream should ask for.
#include <cstdint>

#include "api/nq_api.h"
#include "api/nq_api_state.h"
#include "core/nq_constants.h"
#include "core/nq_device.h"
#include "core/nq_i2c.h"

TNQStatus QueryPacketLength(PNQDevice Dev, std::uint32_t& PacketLength, std::uint32_t Timeout) noexcept {
  PacketLength = 0;
  // A plain vendor request: no I2C status follows it and it is not retried.
  std::uint8_t Reply[4] = {0, 0, 0, 0};
  std::uint16_t Length = sizeof Reply;
  const TNQStatus Status = CoreVendorRead(Dev, VR_GET_PACKET_LENGTH, 0, 0, Reply, Length, Timeout);
  if (Status != NQ_OK) {
    return Status;
  }
  if (Length != sizeof Reply) {
    return NQ_ERR_INVALID_DATALEN;
  }
  PacketLength = static_cast<std::uint32_t>(Reply[0]) | static_cast<std::uint32_t>(Reply[1]) << 8 |
                 static_cast<std::uint32_t>(Reply[2]) << 16 | static_cast<std::uint32_t>(Reply[3]) << 24;
  return PacketLength == 0 ? NQ_ERR_INVALID_PACKETLENGTH : NQ_OK;
}

extern "C" NQ_API std::uint32_t nq_getpacketlength_ex(void* handle, std::uint32_t* dwpacketlength,
                                                      std::uint32_t timeout) {
  // The test takes no lease; the request takes its own, so a handle whose
  // close begins in between is refused there.
  if (!IsOpenDeviceHandle(handle)) {
    if (dwpacketlength != nullptr) {
      *dwpacketlength = 0;
    }
    return NQ_ERR_INVALID_HANDLE;
  }
  if (dwpacketlength == nullptr) {
    return NQ_ERR_INVALID_DATALEN;
  }
  return QueryPacketLength(static_cast<PNQDevice>(handle), *dwpacketlength, timeout);
}
