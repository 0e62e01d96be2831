#pragma once

#include <span>
#include <string_view>

namespace kesta {

// A file compiled into the program: its plain name and its bytes, unchanged.
struct EmbeddedBlob {
  std::string_view name;
  std::string_view bytes;
};

// Tables generated at build time, each in ascending name order.
std::span<const EmbeddedBlob> connector_blobs();
std::span<const EmbeddedBlob> asset_blobs();  // the window's icon and fonts

}  // namespace kesta
