#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kesta {

// A file compiled into the program: its plain name and its bytes, unchanged.
struct EmbeddedBlob {
  std::string_view name;
  std::string_view bytes;
};

// Tables generated at build time, each in ascending name order: the stored
// connector scripts, and the window's icon and fonts.
std::span<const EmbeddedBlob> connector_blobs();
std::span<const EmbeddedBlob> asset_blobs();

// The bytes of the blob named exactly `name` in `table`, or nothing.
inline std::optional<std::string_view> find_blob(std::span<const EmbeddedBlob> table, std::string_view name) {
  for (const EmbeddedBlob& blob : table) {
    if (blob.name == name) return blob.bytes;
  }
  return std::nullopt;
}

}  // namespace kesta
