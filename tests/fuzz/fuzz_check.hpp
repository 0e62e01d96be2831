#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "diagnostics.hpp"

namespace kesta::fuzz {

// Ends the run with `property` when it does not hold: libFuzzer keeps the
// input as a crash, and the corpus driver fails its test. Unlike assert it
// also checks in builds with NDEBUG.
inline void require(bool holds, std::string_view property) {
  if (holds) return;
  print_error_line("property failed: " + std::string(property));
  std::abort();
}

// Whether `text` is well-formed UTF-8, judged here on its own terms and not
// by the program's reader: every sequence is as long as its first byte says,
// encodes its code point in the fewest bytes, and names no surrogate and
// nothing above U+10FFFF.
inline bool well_formed_utf8(std::string_view text) {
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || text.size() - i < static_cast<std::size_t>(length)) return false;
    char32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      code_point = (code_point << 6) | (next & 0x3Fu);
    }
    if (code_point < kLeast[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// ASCII letters in lower case, as HTTP compares its names.
inline std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Without the spaces and tabs around it, as HTTP reads a field's value.
inline std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kesta::fuzz
