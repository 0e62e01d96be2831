#pragma once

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

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kesta::fuzz
