#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kesta {

// `text` with its ASCII capitals in lower case and every other byte as it
// was: how HTTP compares its names, and how adapter names are matched, in
// whatever locale the program runs.
inline std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return lowered;
}

}  // namespace kesta
