// The module's vendor control traffic as tests compare it: one record per
// transfer, printed readably by GoogleTest, taken from the emulated module's
// log.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "module_model.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// One vendor control transfer as the module saw it.
struct WireTransfer {
  bool In = false;
  std::uint8_t Request = 0;
  std::uint16_t Value = 0;
  std::uint16_t Index = 0;
  std::uint16_t Length = 0;           // wLength
  Bytes Data;                         // data stage: the OUT payload, or the IN reply
  emu::Xfer Result = emu::Xfer::Ok;  // how the transfer ended

  bool operator==(const WireTransfer&) const = default;
};

using Wire = std::vector<WireTransfer>;

inline void PrintTo(const WireTransfer& T, std::ostream* Os) {
  *Os << (T.In ? "IN " : "OUT ") << int{T.Request} << " wValue=0x" << std::hex << T.Value << " wIndex=0x" << T.Index
      << std::dec << " wLength=" << T.Length;
  if (T.Result != emu::Xfer::Ok) {
    *Os << ' ' << emu::toString(T.Result);
  }
  *Os << " [";
  for (std::uint8_t B : T.Data) {
    *Os << ' ' << std::hex << int{B} << std::dec;
  }
  *Os << " ]";
}

inline Wire operator+(Wire A, const Wire& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// An OUT request with its payload, and an IN request of Length bytes whose
// reply is not compared (WireOf without the replies).
inline WireTransfer WireOut(std::uint8_t Request, std::uint16_t Value, Bytes Payload = {}, std::uint16_t Index = 0) {
  const auto Length = static_cast<std::uint16_t>(Payload.size());
  return WireTransfer{false, Request, Value, Index, Length, std::move(Payload)};
}
inline WireTransfer WireIn(std::uint8_t Request, std::uint16_t Value, std::uint16_t Length, std::uint16_t Index = 0) {
  return WireTransfer{true, Request, Value, Index, Length, {}};
}
// The read-back of an I2C transaction's status byte.
inline WireTransfer WireStatus() { return WireIn(emu::vr::kI2cStat, 0, 1); }

// The module's vendor traffic; with WithReplies the IN replies too, with
// WithResults how each transfer ended (Ok otherwise).
inline Wire WireOf(const emu::ModuleModel& Model, bool WithReplies = false, bool WithResults = false) {
  Wire Seen;
  for (const emu::LoggedControl& E : Model.vendorLog()) {
    Seen.push_back(WireTransfer{E.in(), E.setup.request, E.setup.value, E.setup.index, E.setup.length,
                                E.in() && !WithReplies ? Bytes{} : E.data,
                                WithResults ? E.result : emu::Xfer::Ok});
  }
  return Seen;
}

}  // namespace test_support
