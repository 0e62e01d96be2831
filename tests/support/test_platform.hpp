#pragma once

// What the tests need from the operating system they run on. The texts of
// system errors come from the system's own message for the code, so the
// tests hold on every system.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#include <cstdlib>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#endif

namespace kesta::testing {

#ifdef _WIN32
// GetTempPath looks at TMP first.
inline constexpr const char* kTemporaryDirectoryVariable = "TMP";

// Environment values are UTF-8 here and UTF-16 in the system.
inline std::wstring wide(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

inline std::optional<std::string> get_environment(const std::string& name) {
  const wchar_t* value = ::_wgetenv(wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  std::u8string text = std::filesystem::path(value).u8string();
  return std::string(text.begin(), text.end());
}

inline void set_environment(const std::string& name, const std::optional<std::string>& value) {
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

inline int current_process_id() { return ::_getpid(); }

inline bool process_exists(int pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

// Windows gives the new directory the user's own temporary directory's access
// rules; there are no mode bits to look at.
inline bool is_private_directory(const std::filesystem::path& path) { return std::filesystem::is_directory(path); }

// A write to a pipe whose reader has gone.
inline std::string closed_pipe_text() { return std::system_category().message(ERROR_NO_DATA); }

// Starting a program at a path whose folder does not exist.
inline std::string missing_program_text() { return std::system_category().message(ERROR_PATH_NOT_FOUND); }
#else
inline constexpr const char* kTemporaryDirectoryVariable = "TMPDIR";

inline std::optional<std::string> get_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return value;
}

inline void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

inline int current_process_id() { return ::getpid(); }

inline bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

inline bool is_private_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 0777) == 0700;
}

inline std::string closed_pipe_text() { return std::generic_category().message(EPIPE); }

inline std::string missing_program_text() { return std::generic_category().message(ENOENT); }
#endif

// A temporary directory that is a regular file instead.
inline std::string not_a_directory_text() { return std::make_error_code(std::errc::not_a_directory).message(); }

}  // namespace kesta::testing
