/*
 * Converts UTF-16 to UTF-8 in two calls: the first measures, the second fills.
 */
#include "platform/wide_text.hpp"

#include <windows.h>

namespace kesta::platform {

std::string utf8_from_wide(std::wstring_view wide) {
  // WideCharToMultiByte treats a length of zero as an error.
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace kesta::platform
