#pragma once

namespace kesta {

// The operating systems the program is built for.
enum class Platform { Windows, MacOS, Linux };

// The one this program was built for.
constexpr Platform build_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

}  // namespace kesta
