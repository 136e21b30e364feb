#pragma once
// The Bluetooth service and the RFCOMM channel rotation. The published record holds exactly four
// attributes (the backend builds it from the service):
//   0x0001 ServiceClassIDList      ( uuid128 a94845f2-540e-4f93-b3e0-a575fb9b1e13 )
//   0x0004 ProtocolDescriptorList  ( ( uuid16 0x0100 L2CAP ) ( uuid16 0x0003 RFCOMM, uint8 channel ) )
//   0x0005 BrowseGroupList         ( uuid16 0x1002 public browse group )
//   0x0100 ServiceName             "Korvane Audio"
#include <array>
#include <cstdint>

#include "platform/bluetooth.h"

namespace korvane::link {

inline constexpr std::array<std::uint8_t, 16> kServiceClassUUID = {0xa9, 0x48, 0x45, 0xf2, 0x54, 0x0e, 0x4f, 0x93,
                                                                   0xb3, 0xe0, 0xa5, 0x75, 0xfb, 0x9b, 0x1e, 0x13};
inline constexpr const char* kServiceName = "Korvane Audio";
inline constexpr const char* kLastChannelKey = "lastChannel";

// 18..28 stored gives the next channel; anything else (nothing stored, 29, below 18, negative) gives 18.
std::uint8_t RequestedChannel(std::int64_t lastChannel);

// The service, asking for `channel`.
platform::RfcommService ServiceRecord(std::uint8_t channel);

}  // namespace korvane::link
