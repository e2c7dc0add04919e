// Unicode White_Space in UTF-8 text, for the schedule parsers (trimming and field splitting).
//
//   unicode_space_prefix("\u3000 5m") -> 3     (U+3000 IDEOGRAPHIC SPACE is three bytes)
//   unicode_space_suffix("5m\u00a0")  -> 2
//
// White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. Matching whole encoded sequences keeps bytes of any other
// character intact, so no decoding is needed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vexmora {

// Byte length of the White_Space character that `text` starts with; 0 if none.
inline size_t unicode_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  switch (b0) {
    case 0xE1:  // U+1680
      return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) {  // U+2000-200A, U+2028, U+2029, U+202F
        return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    case 0xE3:                                    // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// Byte length of the White_Space character that `text` ends with; 0 if none.
inline size_t unicode_space_suffix(std::string_view text) {
  // Every White_Space sequence is 1 to 3 bytes; try each length from the end.
  for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (unicode_space_prefix(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace vexmora
