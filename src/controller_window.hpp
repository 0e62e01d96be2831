#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "slide_app.hpp"
#include "slideshow.hpp"

namespace kesta {

// The presenter's window: an always-on-top panel drawn anew every frame from
// the window's own SlideApp copy. Nothing here waits for a connector; every
// control that reaches the presentation starts a background task instead.

// The go-to-slide and port texts as the window accepts them: one or more
// ASCII digits, optionally after a single "+", within the type's range.
// Nothing is trimmed, so a blank anywhere rejects the text.
std::optional<std::uint32_t> parse_slide_number(std::string_view text);
std::optional<std::uint16_t> parse_port(std::string_view text);

// What a frame reaches outside itself. The program uses background_actions();
// tests pass their own to see what a click starts without any connector.
struct FrameHooks {
  // Runs `command` in the background on a copy of `app`.
  std::function<void(const SlideApp& app, Command command)> run_command;
  // Replaces the slideshow in the background for `app.application`.
  std::function<void(const SlideApp& app)> switch_application;
  // Called right after each control is placed, while it is ImGui's last item
  // (so its rectangle can be read); `control` is the ImGui label it was drawn
  // with ("Go", "##slide"). The program leaves it empty.
  std::function<void(std::string_view control)> placed;
};

// A command runs as a task on `app.runtime` that owns its own copy of the
// SlideApp, outlives the frame and hands the command to the slideshow's
// owner (slideshow_owner.hpp). A failed command writes "Error: {}" to
// standard error with the failure's text. A switch runs on the I/O thread
// (switch_application).
const FrameHooks& background_actions();

// How the window's logical points meet the display. A monitor's content
// scale (1.5 at 150 %) splits into two factors, depending on what the
// windowing system counts in: where window coordinates are pixels (Windows,
// X11) a point is `points` window coordinates and the framebuffer has one
// pixel per coordinate; where they are already points (macOS, Wayland) a
// point is one coordinate and the framebuffer has `pixels` per coordinate.
// ImGui lays out in window coordinates.
struct DisplayScale {
  float points = 1.0f;  // window coordinates per logical point
  float pixels = 1.0f;  // framebuffer pixels per window coordinate

  // The least and most window coordinates per point that a window takes. A
  // content scale on X11 is the desktop's Xft.dpi over 96, as any user may
  // have typed it, and nothing in the system bounds it.
  static constexpr float kLeastPoints = 0.25f;
  static constexpr float kMostPoints = 16.0f;
  // The most framebuffer pixels per point, which the fonts are rasterised
  // at: a framebuffer far wider than its window must not ask for glyphs of
  // thousands of pixels.
  static constexpr float kMostPixelsPerPoint = 16.0f;

  // Both factors from what GLFW reports for a window: its content scale and
  // its framebuffer and window widths, whose ratio is taken as a whole
  // number. A window without a size (minimised) tells nothing: the result is
  // then `previous`; so does a content scale that is not a number, or that
  // gives `points` outside kLeastPoints to kMostPoints, or more than
  // kMostPixelsPerPoint pixels per point.
  static DisplayScale of_window(float content_scale, int framebuffer_width, int window_width,
                                DisplayScale previous);

  // `logical` points in window coordinates, rounded to whole ones.
  int coordinates(int logical) const;

  bool operator==(const DisplayScale&) const = default;
};

// Loads the compiled-in fonts (a text font with the two media symbols merged
// in, and a larger heading size) into the current ImGui context, rasterised
// for the display's pixels, and sets the window's style at its scale. Call
// before the first frame, and again when the scale changes (the renderer
// must then upload the new font texture). At scale 1 the sizes are the
// design's own: body 13, heading 18.
void setup_look(DisplayScale scale = {});

// Describes the whole window for one frame and handles that frame's input.
// Runs on the main thread inside ImGui::NewFrame/Render, with the scale the
// look was last set up for. Returns the height, in window coordinates, that
// the window needs to show all of what the frame drew: a long message wraps
// onto more lines than the minimum height has room for.
float draw_frame(SlideApp& app, DisplayScale scale, const FrameHooks& hooks = background_actions());

// The window's height, fitted after every frame to what the frame needs: a
// window too low for its content grows to fit it, and once the content fits
// the height it had before growing, it gets that height back. So a long
// message shows whole, and the window returns to its size when the message
// clears. Never asks for less than `minimum`.
class WindowHeight {
 public:
  explicit WindowHeight(int minimum) : minimum_(minimum) {}

  // The height to give a window that is `current` high and whose content
  // needs `needed`; nothing while it should stay as it is.
  std::optional<int> fit(int current, float needed);

  // The window moved to a display of another scale: the new `minimum`, and
  // the height to return to, `factor` times what it was.
  void rescale(int minimum, float factor);

 private:
  int minimum_;
  std::optional<int> height_before_growing_;
};

// The window icon, decoded: 8-bit RGBA rows, top row first.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
};

// Decodes the compiled-in icon; fails with "Failed to load icon".
Result<Icon> decode_icon();

// Opens the window and runs it until the user closes it, showing and editing
// `app`, the window's own copy of the controller state. Fails with the
// windowing toolkit's own description when the window cannot be made, for
// example without a display.
Result<void> run_window(SlideApp app, const Icon& icon);

}  // namespace kesta
