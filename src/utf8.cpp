/*
 * Checks and filters UTF-8 one sequence at a time. The length function does all the decoding, and
 * the other two step through the text by its result, treating 0 as a bad byte.
 */
#include "utf8.hpp"

#include <cstdint>

namespace kesta {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = static_cast<unsigned char>(text[0]);
  if (byte < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  if ((byte & 0xE0) == 0xC0) {
    length = 2;
    lowest = 0x80;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3;
    lowest = 0x800;
  } else if ((byte & 0xF8) == 0xF0) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (length > text.size()) return 0;
  // Keeps the lead byte's payload bits: for length 3 the mask is 0x0F, so E2 82 AC starts as 2,
  // then becomes 0x82 and 0x20AC.
  std::uint32_t code_point = byte & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  // C0 80 decodes to 0, below 0x80, so it is refused as overlong.
  if (code_point < lowest || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string whole_characters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    std::size_t length = utf8_sequence_length(text);
    kept.append(text.substr(0, length));
    // A bad byte appends nothing but is still skipped, so the loop always ends.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return kept;
}

}  // namespace kesta
