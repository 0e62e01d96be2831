#pragma once

#include <filesystem>
#include <system_error>

namespace kesta::platform {

// Creates `path` as a new directory that only the current user can read,
// write or enter (0700 on POSIX). Fails with std::errc::file_exists when the
// name is taken: an existing directory is never reused.
std::error_code create_private_directory(const std::filesystem::path& path);

}  // namespace kesta::platform
