#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace kesta {

// A slide number or port as the window and the remote control accept it:
// one or more ASCII digits, optionally after a single "+", within the range
// of `Number`. Nothing is trimmed, so a blank anywhere rejects the text.
template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars takes neither a sign nor blanks for an unsigned type, so the
  // rest must be digits only; an empty rest fails too.
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kesta
