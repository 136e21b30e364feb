#include "platform/linux/bluez/sdp_xml.h"

#include <cstdio>

namespace korvane::bluez {
namespace {

using platform::DataElement;

constexpr std::uint16_t kServiceClassIDList = 0x0001;
constexpr std::uint16_t kProtocolDescriptorList = 0x0004;
constexpr std::uint16_t kServiceName = 0x0100;
constexpr std::uint32_t kRfcommUuid = 0x0003;

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, static_cast<unsigned>(value));
  return text;
}

bool NeedsHex(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Append(std::string& out, const DataElement& element, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  switch (element.type) {
    case DataElement::Type::Sequence:
      out += indent + "<sequence>\n";
      for (const DataElement& item : element.items) Append(out, item, depth + 1);
      out += indent + "</sequence>\n";
      break;
    case DataElement::Type::Uuid16:
      out += indent + "<uuid value=\"" + Hex(element.value & 0xffff, 4) + "\" />\n";
      break;
    case DataElement::Type::Uuid128:
      out += indent + "<uuid value=\"" + UuidString(element.uuid) + "\" />\n";
      break;
    case DataElement::Type::UInt8:
      out += indent + "<uint8 value=\"" + Hex(element.value & 0xff, 2) + "\" />\n";
      break;
    case DataElement::Type::Text:
      if (NeedsHex(element.text)) {
        std::string hex;
        for (unsigned char c : element.text) {
          char pair[3];
          std::snprintf(pair, sizeof pair, "%02x", c);
          hex += pair;
        }
        out += indent + "<text encoding=\"hex\" value=\"" + hex + "\" />\n";
      } else {
        out += indent + "<text value=\"" + Escaped(element.text) + "\" />\n";
      }
      break;
  }
}

const DataElement* Attribute(const platform::ServiceRecordDescription& record, std::uint16_t id) {
  auto it = record.find(id);
  return it == record.end() ? nullptr : &it->second;
}

}  // namespace

std::string UuidString(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

std::string SdpRecordXml(const platform::ServiceRecordDescription& record) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<record>\n";
  for (const auto& [id, value] : record) {  // std::map: ascending attribute IDs
    out += "  <attribute id=\"" + Hex(id, 4) + "\">\n";
    Append(out, value, 2);
    out += "  </attribute>\n";
  }
  out += "</record>\n";
  return out;
}

std::optional<std::string> ServiceClassUuid(const platform::ServiceRecordDescription& record) {
  const DataElement* list = Attribute(record, kServiceClassIDList);
  if (!list || list->type != DataElement::Type::Sequence) return std::nullopt;
  for (const DataElement& item : list->items) {
    if (item.type == DataElement::Type::Uuid128) return UuidString(item.uuid);
    if (item.type == DataElement::Type::Uuid16) {
      std::array<std::uint8_t, 16> base = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
      base[2] = static_cast<std::uint8_t>((item.value >> 8) & 0xff);
      base[3] = static_cast<std::uint8_t>(item.value & 0xff);
      return UuidString(base);
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> RfcommChannelOf(const platform::ServiceRecordDescription& record) {
  const DataElement* list = Attribute(record, kProtocolDescriptorList);
  if (!list || list->type != DataElement::Type::Sequence) return std::nullopt;
  for (const DataElement& protocol : list->items) {
    if (protocol.type != DataElement::Type::Sequence || protocol.items.size() < 2) continue;
    const DataElement& uuid = protocol.items[0];
    const DataElement& channel = protocol.items[1];
    if (uuid.type == DataElement::Type::Uuid16 && uuid.value == kRfcommUuid &&
        channel.type == DataElement::Type::UInt8 && channel.value <= 0xff) {
      return static_cast<std::uint8_t>(channel.value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ServiceNameOf(const platform::ServiceRecordDescription& record) {
  const DataElement* name = Attribute(record, kServiceName);
  if (!name || name->type != DataElement::Type::Text) return std::nullopt;
  return name->text;
}

}  // namespace korvane::bluez
