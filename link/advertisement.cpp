// The service record and the channel rotation.
#include "link/advertisement.h"

namespace korvane {

std::uint8_t link::RequestedChannel(std::int64_t lastChannel) {
  // One unsigned comparison: negative values wrap to huge ones.
  const std::uint64_t offset = static_cast<std::uint64_t>(lastChannel) - 18u;
  return offset < 11u ? static_cast<std::uint8_t>(lastChannel + 1) : std::uint8_t{18};
}

platform::RfcommService link::ServiceRecord(std::uint8_t channel) {
  return {.serviceClass = kServiceClassUUID, .channel = channel, .name = kServiceName};
}

}  // namespace korvane
