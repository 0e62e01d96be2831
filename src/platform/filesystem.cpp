/*
 * Puts directory creation and file opening behind one signature for both systems, handing the
 * native path straight to the operating system or C library.
 */
#include "platform/filesystem.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <cerrno>
#endif

namespace kesta::platform {

std::error_code create_private_directory(const std::filesystem::path& path) {
#ifdef _WIN32
  // The user's temporary directory is already private to the user; the new
  // directory inherits that.
  if (CreateDirectoryW(path.c_str(), nullptr)) return {};
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::file_exists);
  return {static_cast<int>(error), std::system_category()};
#else
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // errno values belong to the generic category, so EEXIST compares equal to
  // std::errc::file_exists, which the Windows branch arranges by hand.
  return {errno, std::generic_category()};
#endif
}

std::FILE* open_for_writing(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  // Copies char8_t units to char one for one, so é in UTF-8 stays two bytes.
  return {text.begin(), text.end()};
}

}  // namespace kesta::platform
