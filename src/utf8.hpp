#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kesta {

// The length of the well-formed UTF-8 sequence at the start of `text` (1 to
// 4 bytes), or 0 when it starts with a byte that begins none: a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF or
// a sequence cut short.
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` without the bytes that begin no well-formed sequence (a character
// cut short, a stray byte): what of it can be shown as UTF-8.
std::string whole_characters(std::string_view text);

}  // namespace kesta
