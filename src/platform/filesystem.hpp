#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace kesta::platform {

// Creates `path` as a new directory that only the current user can read,
// write or enter (0700 on POSIX). Fails with std::errc::file_exists when the
// name is taken: an existing directory is never reused.
std::error_code create_private_directory(const std::filesystem::path& path);

// Opens `path` for writing in binary mode, emptying an existing file. On
// Windows the path reaches the system as UTF-16, so any name works. Null on
// failure, with errno telling why.
std::FILE* open_for_writing(const std::filesystem::path& path);

// The path as UTF-8 text, for messages: on Windows converted from its UTF-16
// form, elsewhere its bytes unchanged.
std::string path_text(const std::filesystem::path& path);

}  // namespace kesta::platform
