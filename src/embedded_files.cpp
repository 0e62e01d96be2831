/*
 * Turns the connector scripts stored in the program into real files on disk and picks the script
 * for a platform and application. An extraction takes the lock of its file name, tries the cache,
 * then creates a fresh private directory, writes the entry file and its companion there, and
 * records the directory only once both steps have succeeded. Two maps are shared by all threads,
 * each behind its own mutex: one remembers directories, the other holds the locks per name.
 * Start-up extraction goes through the same path, so it fills the cache that later calls read.
 */
#include "embedded_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "diagnostics.hpp"
#include "embedded_blob.hpp"
#include "platform/build_platform.hpp"
#include "platform/filesystem.hpp"

namespace kesta {
namespace fs = std::filesystem;

namespace {

// The stored entry scripts that start-up extracts ahead of time on every
// platform, in this order; the entry files of this build's own platform follow.
constexpr std::array<std::string_view, 3> kStoredEntryFiles = {
    "connector-osx-kn6.sh",
    "connector-osx-ppt2011.sh",
    "connector-win-ppt2010.bat",
};

// An entry file runs a companion that must lie in its own directory.
struct CompanionRule {
  // Both extensions include the dot, as the companion's name is the entry file's stem with this
  // text appended.
  std::string_view entry_extension;
  std::string_view companion_extension;
  std::string_view word;  // how the messages call the companion
};

constexpr std::array<CompanionRule, 2> kCompanionRules = {{
    {".bat", ".js", "JS"},
    {".sh", ".scpt", "AppleScript"},
}};

// One supported pairing. The platform is part of the key because "powerpoint" has a different
// script on Windows and on macOS.
struct SelectionRow {
  Platform platform;
  std::string_view application;
  std::string_view entry_file;
};

constexpr std::array<SelectionRow, 4> kSelectionTable = {{
    {Platform::Windows, "powerpoint", "connector-win-ppt2010.bat"},
    {Platform::MacOS, "keynote", "connector-osx-kn6.sh"},
    {Platform::MacOS, "powerpoint", "connector-osx-ppt2011.sh"},
    {Platform::Linux, "impress", "connector-linux-impress.py"},
}};

// Process-wide: file name -> directory of its current extraction.
std::mutex cache_mutex;
std::map<std::string, fs::path, std::less<>> extraction_cache;

// Extractions of one name run one after another; different names do not wait.
std::mutex name_locks_mutex;
std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> name_locks;

// The map's mutex is held only for the lookup, not for the extraction, so a slow extraction of one
// name does not hold up callers asking for another. Entries are not erased: every caller of a name
// must get the same mutex.
std::shared_ptr<std::mutex> lock_for_name(std::string_view file_name) {
  std::lock_guard lock(name_locks_mutex);
  auto& slot = name_locks[std::string(file_name)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

std::vector<std::string_view> pre_extracted_entry_files() {
  std::vector<std::string_view> files(kStoredEntryFiles.begin(), kStoredEntryFiles.end());
  for (const SelectionRow& row : kSelectionTable) {
    // The search avoids duplicates. On Windows and macOS the platform's rows are already in the
    // stored list, which stays at three; on Linux "connector-linux-impress.py" is added as the
    // fourth.
    if (row.platform == build_platform() && std::ranges::find(files, row.entry_file) == files.end()) {
      files.push_back(row.entry_file);
    }
  }
  return files;
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so concurrent extractions need no lock here.
  thread_local std::mt19937 generator{std::random_device{}()};
  // Both bounds are inclusive, hence the 1 taken off: 62 characters give indices 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kAlphabet[pick(generator)];
  return suffix;
}

Result<fs::path> create_extraction_directory() {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) return fail(error.message());
  // An absolute path stays valid if the working directory changes after it has been cached.
  if (base.is_relative()) base = fs::current_path() / base;
  while (true) {
    fs::path candidate = base / (".tmp" + random_suffix());
    error = platform::create_private_directory(candidate);
    if (!error) return candidate;
    // Only a name already taken is worth another suffix; any other error would likely recur and
    // keep the loop going, so it ends the attempt.
    if (error != std::errc::file_exists) return fail(error.message());
  }
}

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  std::FILE* file = platform::open_for_writing(path);
  if (file == nullptr) return fail(errno_text(errno));
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Saved before fclose, which may overwrite errno.
  int write_errno = errno;
  // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
  // after a successful fwrite.
  bool closed = std::fclose(file) == 0;
  if (!written) return fail(errno_text(write_errno));
  if (!closed) return fail(errno_text(errno));
  return {};
}

// Writes the companion of `name` beside the entry file, if the name has one.
Result<void> extract_companion(std::string_view name, const fs::path& directory) {
  for (const CompanionRule& rule : kCompanionRules) {
    if (!name.ends_with(rule.entry_extension)) continue;
    // "connector-win-ppt2010.bat" gives "connector-win-ppt2010" plus ".js". A ".py" entry matches
    // no rule, so nothing is written and the result is success.
    std::string companion = fs::path(name).stem().string() + std::string(rule.companion_extension);
    print_line("Looking for related " + std::string(rule.word) + " file: " + companion);
    std::optional<std::string_view> bytes = lookup_file(companion);
    if (!bytes) {
      print_line("Warning: Related " + std::string(rule.word) + " file not found: " + companion);
      // A companion absent from the store is only a warning and the entry file is still delivered;
      // a companion that cannot be written fails the whole extraction.
      return {};
    }
    fs::path path = directory / companion;
    if (auto written = write_file(path, *bytes); !written) return written;
    print_line("Extracted related " + std::string(rule.word) + " file to: " + platform::path_text(path));
  }
  return {};
}

void remove_directory(const fs::path& directory) {
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

std::optional<fs::path> cached_file(const std::string& file_name) {
  std::lock_guard lock(cache_mutex);
  auto entry = extraction_cache.find(file_name);
  if (entry == extraction_cache.end()) return std::nullopt;
  fs::path path = entry->second / file_name;
  std::error_code error;
  // Looks at the entry itself without following a link. A failed look counts as absent, which
  // leads to a new extraction rather than an error.
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  return path;
}

// Call with the name's lock held, after cached_file found nothing. An existing entry then points
// to a directory whose entry file is gone, so what remains of it is removed before the new one
// takes its place.
void cache_directory(const std::string& file_name, const fs::path& directory) {
  std::lock_guard lock(cache_mutex);
  auto [entry, inserted] = extraction_cache.try_emplace(file_name, directory);
  if (!inserted) {
    remove_directory(entry->second);
    entry->second = directory;
  }
  print_line("Cached temporary directory for future use");
}

}  // namespace

std::vector<std::string_view> list_files() {
  std::vector<std::string_view> names;
  for (const EmbeddedBlob& blob : connector_blobs()) names.push_back(blob.name);
  return names;
}

std::optional<std::string_view> lookup_file(std::string_view name) { return find_blob(connector_blobs(), name); }

// An empty list gives "[]". Names are inserted as they are, without escaping quotes.
std::string quoted_names(std::span<const std::string_view> names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text.append("\"").append(names[i]).append("\"");
  }
  return text + "]";
}

Result<fs::path> extract_file(std::string_view name) {
  // The directory part is dropped, so "a/b.sh" and "b.sh" share one lock, one cache entry and one
  // stored file.
  std::string file_name = fs::path(name).filename().string();
  print_line("Extracting file: " + std::string(name) + " (filename: " + file_name + ")");

  std::shared_ptr<std::mutex> name_lock = lock_for_name(file_name);
  // Taken before the cache is read: a second caller of the same name waits here, then finds the
  // first one's result instead of extracting again.
  std::lock_guard serialised(*name_lock);

  if (std::optional<fs::path> path = cached_file(file_name)) {
    print_line("Using previously extracted file at: " + platform::path_text(*path));
    return *path;
  }

  std::vector<std::string_view> names = list_files();
  print_line("Available embedded files: " + quoted_names(names));
  std::optional<std::string_view> bytes = lookup_file(file_name);
  if (!bytes) return fail("Embedded file not found: " + std::string(name));
  print_line("Found embedded file: " + file_name);

  Result<fs::path> directory = create_extraction_directory();
  if (!directory) return std::unexpected(directory.error());
  print_line("Created temporary directory at: " + platform::path_text(*directory));

  fs::path path = *directory / file_name;
  Result<void> written = write_file(path, *bytes);
  if (written) print_line("Wrote file contents to: " + platform::path_text(path));
  if (written) written = extract_companion(name, *directory);
  if (!written) {
    // A half-filled directory is not left behind or cached, so the next call starts afresh.
    remove_directory(*directory);
    return std::unexpected(written.error());
  }

  cache_directory(file_name, *directory);
  return path;
}

void pre_extract_connectors() {
  print_line("Pre-extracting all connector files...");
  std::vector<std::string_view> names = list_files();
  print_line("Available embedded files: " + quoted_names(names));
  for (std::string_view entry : pre_extracted_entry_files()) {
    Result<fs::path> path = extract_file(entry);
    if (path) {
      print_line("Successfully extracted " + std::string(entry) + " to " + platform::path_text(*path));
    } else {
      print_line("Error extracting " + std::string(entry) + ": " + path.error().text);
    }
  }
  print_line("Finished pre-extracting connector files");
}

std::string_view platform_name(Platform platform) {
  switch (platform) {
    case Platform::Windows: return "windows";
    case Platform::MacOS: return "macos";
    case Platform::Linux: return "linux";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new platform lacks a name.
  return "";
}

std::optional<std::string_view> connector_file_for(Platform platform, std::string_view application) {
  for (const SelectionRow& row : kSelectionTable) {
    // The application must match exactly, including case: "PowerPoint" finds nothing.
    if (row.platform == platform && row.application == application) return row.entry_file;
  }
  return std::nullopt;
}

Result<std::string> select_connector_file(std::string_view application) {
  Platform platform = build_platform();
  std::optional<std::string_view> file = connector_file_for(platform, application);
  if (!file) return fail("Unsupported platform/application combination");
  print_line("Using connector file: " + std::string(*file) + " for platform: " + std::string(platform_name(platform)) +
             " and application: " + std::string(application));
  return std::string(*file);
}

}  // namespace kesta
