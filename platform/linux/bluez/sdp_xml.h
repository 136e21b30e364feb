#pragma once
// A service record in the XML form BlueZ takes in the "ServiceRecord" option of RegisterProfile, and the
// values of it that RegisterProfile also needs on their own.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/bluetooth.h"

namespace korvane::bluez {

// <record><attribute id="0x0001">...</attribute>...</record>, attributes in ascending order. Sequences,
// 16- and 128-bit UUIDs, unsigned 8-bit integers and texts (XML-escaped; hex-encoded when they hold
// control characters, which XML cannot carry).
std::string SdpRecordXml(const platform::ServiceRecordDescription& record);

// Lower-case 8-4-4-4-12 form of a UUID given most significant byte first.
std::string UuidString(const std::array<std::uint8_t, 16>& bytes);

// The first UUID of the ServiceClassIDList (0x0001); a 16-bit one is expanded onto the Bluetooth base UUID.
std::optional<std::string> ServiceClassUuid(const platform::ServiceRecordDescription& record);

// The RFCOMM channel of the ProtocolDescriptorList (0x0004): the unsigned integer after the RFCOMM UUID 0x0003.
std::optional<std::uint8_t> RfcommChannelOf(const platform::ServiceRecordDescription& record);

// The ServiceName (0x0100), when it is a text.
std::optional<std::string> ServiceNameOf(const platform::ServiceRecordDescription& record);

}  // namespace korvane::bluez
