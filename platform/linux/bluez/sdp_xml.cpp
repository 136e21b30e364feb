/*
 * Builds the service record as one string: a fixed XML template with the service's class UUID,
 * channel and name spliced in. Small helpers first turn each value into text that can stand inside
 * a quoted attribute. No state is kept between calls.
 */
#include "platform/linux/bluez/sdp_xml.h"

#include <cstdio>

namespace korvane::bluez {
namespace {

// `digits` is a minimum width: 5 with 2 digits gives 0x05, and a wider value grows instead of
// being cut.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, static_cast<unsigned>(value));
  return text;
}

bool NeedsHex(const std::string& text) {
  // Read as unsigned, since UTF-8 bytes from 0x80 up could otherwise be negative and count as
  // control characters.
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

std::string TextElement(const std::string& text) {
  if (!NeedsHex(text)) return "<text value=\"" + Escaped(text) + "\" />";
  std::string hex;
  // Every byte is encoded, not just the control characters: "A" and a newline give 410a.
  for (unsigned char c : text) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return "<text encoding=\"hex\" value=\"" + hex + "\" />";
}

}  // namespace

std::string UuidString(const std::array<std::uint8_t, 16>& bytes) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before these bytes leave groups of 4, 2, 2, 2 and 6 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

// The name arrives as a whole element because TextElement also picks its encoding; the UUID and
// channel hold nothing that needs escaping.
std::string SdpRecordXml(const platform::RfcommService& service) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
         "<record>\n"
         "  <attribute id=\"0x0001\">\n"
         "    <sequence>\n"
         "      <uuid value=\"" +
         UuidString(service.serviceClass) +
         "\" />\n"
         "    </sequence>\n"
         "  </attribute>\n"
         "  <attribute id=\"0x0004\">\n"
         "    <sequence>\n"
         "      <sequence>\n"
         "        <uuid value=\"0x0100\" />\n"
         "      </sequence>\n"
         "      <sequence>\n"
         "        <uuid value=\"0x0003\" />\n"
         "        <uint8 value=\"" +
         Hex(service.channel, 2) +
         "\" />\n"
         "      </sequence>\n"
         "    </sequence>\n"
         "  </attribute>\n"
         "  <attribute id=\"0x0005\">\n"
         "    <sequence>\n"
         "      <uuid value=\"0x1002\" />\n"
         "    </sequence>\n"
         "  </attribute>\n"
         "  <attribute id=\"0x0100\">\n"
         "    " +
         TextElement(service.name) +
         "\n"
         "  </attribute>\n"
         "</record>\n";
}

}  // namespace korvane::bluez
