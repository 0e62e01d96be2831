#include "platform/host_name.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.hpp"
#else
#include <unistd.h>
#endif

namespace kesta::platform {

#ifdef _WIN32
namespace {

std::string computer_name(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  GetComputerNameExW(format, nullptr, &size);
  std::wstring wide(size, L'\0');
  if (size == 0 || !GetComputerNameExW(format, wide.data(), &size)) return {};
  wide.resize(size);
  return utf8_from_wide(wide);
}

}  // namespace

std::vector<std::string> own_host_names() {
  std::vector<std::string> names;
  for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
    if (std::string name = computer_name(format); !name.empty()) names.push_back(std::move(name));
  }
  return names;
}
#else
std::vector<std::string> own_host_names() {
  // Host names are at most 255 bytes; POSIX leaves one that fills the
  // buffer unterminated, hence the spare byte.
  char name[257] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
  return {name};
}
#endif

}  // namespace kesta::platform
