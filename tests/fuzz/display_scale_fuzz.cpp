// What the windowing system reports for the window through
// DisplayScale::of_window (controller_window.hpp): a content scale, which on
// X11 is the desktop's Xft.dpi as any user may have typed it, and the
// framebuffer and window widths. The input's first twelve bytes are those
// three numbers. The result is the previous scale, or one of the range the
// header promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "controller_window.hpp"
#include "fuzz_check.hpp"

namespace {

using kesta::DisplayScale;
using kesta::fuzz::require;

template <class T>
T take(const std::uint8_t*& data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  data += sizeof value;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(float) + 2 * sizeof(std::int32_t)) return 0;
  const auto content_scale = take<float>(data);
  const auto framebuffer_width = take<std::int32_t>(data);
  const auto window_width = take<std::int32_t>(data);
  const DisplayScale previous{1.25f, 1.0f};
  const DisplayScale scale = DisplayScale::of_window(content_scale, framebuffer_width, window_width, previous);
  if (scale == previous) return 0;
  require(std::isfinite(scale.points) && scale.points >= DisplayScale::kLeastPoints &&
              scale.points <= DisplayScale::kMostPoints,
          "a point is within the scales the window takes");
  require(std::isfinite(scale.pixels) && scale.pixels >= 1.0f && scale.pixels == std::round(scale.pixels),
          "whole pixels per coordinate");
  require(scale.coordinates(1) >= 0 && scale.coordinates(400) >= 1, "the window keeps a size");
  return 0;
}
