// What the windowing system reports for the window through
// DisplayScale::of_window (controller_window.hpp): a content scale, which on
// X11 is the desktop's Xft.dpi as any user may have typed it, and the
// framebuffer and window widths. The input's first twelve bytes are those
// three numbers. Whatever they say, the window keeps a size that a window
// system can show, and its fonts are rasterised at a size that a font atlas
// can hold.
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

// The heading (18 points) at 16 framebuffer pixels a point: a 400 %
// monitor with a 4x buffer, beyond any display sold.
constexpr float kLargestHeadingPixels = 18.0f * 16.0f;
// Window coordinates are 16-bit signed on X11 and in Win32's messages.
constexpr int kLargestCoordinate = 32767;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(float) + 2 * sizeof(std::int32_t)) return 0;
  const auto content_scale = take<float>(data);
  const auto framebuffer_width = take<std::int32_t>(data);
  const auto window_width = take<std::int32_t>(data);
  const DisplayScale previous{1.25f, 1.0f};
  const DisplayScale scale = DisplayScale::of_window(content_scale, framebuffer_width, window_width, previous);
  require(std::isfinite(scale.points) && std::isfinite(scale.pixels), "the scale is a number");
  require(scale.pixels >= 1.0f && scale.pixels == std::round(scale.pixels), "whole pixels per coordinate");
  // In double, with room for float's rounding of the two factors.
  const double heading_pixels = 18.0 * scale.points * scale.pixels;
  require(heading_pixels >= 1.0 && heading_pixels <= kLargestHeadingPixels * 1.0001,
          "the fonts are rasterised at a size an atlas holds");
  require(scale.coordinates(400) >= 1 && scale.coordinates(400) <= kLargestCoordinate,
          "the window keeps a size a window system can show");
  return 0;
}
