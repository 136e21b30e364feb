#pragma once
// The service record in the XML form BlueZ takes in the "ServiceRecord" option of RegisterProfile.
#include <array>
#include <cstdint>
#include <string>

#include "platform/bluetooth.h"

namespace korvane::bluez {

// <record> with exactly four attributes in ascending order: 0x0001 ServiceClassIDList (the service
// class), 0x0004 ProtocolDescriptorList (L2CAP, then RFCOMM with the channel as an unsigned 8-bit
// integer), 0x0005 BrowseGroupList (the public browse group) and 0x0100 ServiceName (XML-escaped;
// hex-encoded when it holds control characters, which XML cannot carry).
std::string SdpRecordXml(const platform::RfcommService& service);

// Lower-case 8-4-4-4-12 form of a UUID given most significant byte first.
std::string UuidString(const std::array<std::uint8_t, 16>& bytes);

}  // namespace korvane::bluez
