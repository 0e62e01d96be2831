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

// Each action runs as a task on `app.runtime` that owns its own copy of the
// SlideApp and outlives the frame. A failed command writes "Error: {}" to
// standard error with the text run_command returned.
const FrameHooks& background_actions();

// Loads the compiled-in fonts (a text font with the two media symbols merged
// in, and a larger heading size) into the current ImGui context and sets the
// window's style. Call once, before the first frame.
void setup_look();

// Describes the whole window for one frame and handles that frame's input.
// Runs on the main thread inside ImGui::NewFrame/Render. Returns the height,
// in points, that the window needs to show all of what the frame drew: a
// long message wraps onto more lines than the minimum height has room for.
float draw_frame(SlideApp& app, const FrameHooks& hooks = background_actions());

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

// Opens the window and runs it until the user closes it. Once the window and
// its drawing context exist, the state is copied out of `shared` under its
// lock, and that copy is what the window shows and edits. Fails with the
// windowing toolkit's own description when the window cannot be made, for
// example without a display.
Result<void> run_window(std::shared_ptr<SharedSlideApp> shared, const Icon& icon);

}  // namespace kesta
