#pragma once

#include <string>
#include <string_view>

namespace kesta::platform {

// Windows' UTF-16 text as UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);

}  // namespace kesta::platform
