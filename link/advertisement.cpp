// The service record and the channel rotation.
#include "link/advertisement.h"

namespace korvane {

using platform::DataElement;

std::uint8_t link::RequestedChannel(std::int64_t lastChannel) {
  // One unsigned comparison: negative values wrap to huge ones.
  const std::uint64_t offset = static_cast<std::uint64_t>(lastChannel) - 18u;
  return offset < 11u ? static_cast<std::uint8_t>(lastChannel + 1) : std::uint8_t{18};
}

platform::ServiceRecordDescription link::ServiceRecord(std::uint8_t channel) {
  using E = DataElement;
  return {
      {0x0001, E::Sequence({E::Uuid128(kServiceClassUUID)})},
      {0x0004, E::Sequence({E::Sequence({E::Uuid16(0x0100)}), E::Sequence({E::Uuid16(0x0003), E::UInt8(channel)})})},
      {0x0005, E::Sequence({E::Uuid16(0x1002)})},
      {0x0100, E::Text(kServiceName)},
  };
}

}  // namespace korvane
