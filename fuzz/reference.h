#pragma once
// Rules of the link protocol written out a second time, from the table of the protocol rather than from
// the code under test, for the fuzz targets to hold the code to.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::reference {

// Well-formed UTF-8 by the table of well-formed byte sequences: the lead byte gives the length and the
// range of the second byte.
inline bool WellFormedUtf8(const std::vector<std::uint8_t>& b) {
  for (std::size_t i = 0; i < b.size();) {
    const std::uint8_t c = b[i];
    std::size_t n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c <= 0x7F) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c == 0xE0)
      n = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      n = 2;
    else if (c == 0xED)
      n = 2, hi = 0x9F;
    else if (c == 0xF0)
      n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      n = 3;
    else if (c == 0xF4)
      n = 3, hi = 0x8F;
    else
      return false;
    if (b.size() - i <= n) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= n; ++k)
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace korvane::reference
