#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/build_platform.hpp"

namespace kesta {

// The connector scripts travel inside the program as a read-only store of
// named files. Before a connector runs, its entry file (and the companion the
// entry file runs beside it) is written into a private temporary directory.
// Extractions are cached for the life of the process; cached directories are
// never removed, so extracted files outlive the program.

// Names of all stored files, ascending.
std::vector<std::string_view> list_files();

// The stored bytes of exactly `name`, or nothing.
std::optional<std::string_view> lookup_file(std::string_view name);

// Writes the stored file `name` (and its companion, if any) into a new
// ".tmpXXXXXX" directory in the system temporary directory, or returns the
// path extracted earlier while that file still exists. Safe from any thread;
// extractions of the same name run one after another, so a returned path is
// never removed by a concurrent extraction.
Result<std::filesystem::path> extract_file(std::string_view name);

// Extracts every connector entry file once at start-up, reporting each
// outcome. Failures are reported and skipped.
void pre_extract_connectors();

// ["a", "b"]: how diagnostic lines show a list of names.
std::string quoted_names(std::span<const std::string_view> names);

// How diagnostic lines name `platform`.
std::string_view platform_name(Platform platform);

// The stored entry file that drives `application` on `platform`, or nothing.
// The table belongs to the platform the program is built for
// (build_platform()); every platform's rows are kept here so that any build
// can check all of them.
std::optional<std::string_view> connector_file_for(Platform platform, std::string_view application);

// connector_file_for on this build, reporting the choice; fails with
// "Unsupported platform/application combination" and reports nothing.
Result<std::string> select_connector_file(std::string_view application);

}  // namespace kesta
