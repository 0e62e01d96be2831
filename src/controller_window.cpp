#include "controller_window.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb_image.h>

#include "decimal.hpp"
#include "diagnostics.hpp"
#include "embedded_blob.hpp"
#include "embedded_files.hpp"
#include "local_address.hpp"
#include "platform/build_platform.hpp"
#include "platform/graphics.hpp"

namespace kesta {
namespace {

constexpr char kTitle[] = "Kesta Slide Controller";
// The inner size, and the least the user can make it, in points.
constexpr int kWindowWidth = 400;
constexpr int kWindowHeight = 200;
// Without input the window is still redrawn this often, so that what others
// change (HTTP commands, finished background actions) shows up.
constexpr double kIdleRepaintSeconds = 1.0;
// Premultiplied (12, 12, 12, 180): a see-through dark grey wherever the panel
// draws nothing.
constexpr float kClearColour[4] = {9 / 255.0f, 9 / 255.0f, 9 / 255.0f, 180 / 255.0f};

// Sizes and distances are in points: draw_frame scales them to the display.
constexpr float kBodyFontSize = 13.0f;
constexpr float kHeadingFontSize = 18.0f;
// The symbols are drawn small within their em square; this size matches
// them to the text's capitals.
constexpr float kSymbolFontSize = 22.0f;
// Atlas order: the body font (with the symbols merged in) first, so it is
// ImGui's default, then the heading font.
constexpr int kHeadingFont = 1;
// The text font covers Latin-1 and the dash of the address list; the symbol
// font adds only the two button symbols.
constexpr ImWchar kTextGlyphs[] = {0x0020, 0x00FF, 0x2014, 0x2014, 0};
constexpr ImWchar kSymbolGlyphs[] = {0x23ED, 0x23EE, 0};

constexpr float kPanelMargin = 20.0f;
// Below the last line. Far less than the panel's margin: at the minimum
// height a one-line message ends 2 points above the bottom edge, and it
// should not grow the window.
constexpr float kBottomMargin = 2.0f;
constexpr float kColumnSpacing = 20.0f;
constexpr float kRowSpacing = 8.0f;
// Between items side by side, and between the entries of the drop-down list.
// The panel itself stacks its parts with explicit spaces only.
const ImVec2 kItemSpacing{8.0f, 4.0f};
// Room left beside a text field for its button.
constexpr float kButtonRoom = 60.0f;
const ImVec4 kWhite{1.0f, 1.0f, 1.0f, 1.0f};
const ImVec4 kRed{1.0f, 0.0f, 0.0f, 1.0f};
const ImVec4 kWarningColour{1.0f, 0.8f, 0.4f, 1.0f};
const ImVec4 kCopiedColour{0.5f, 1.0f, 0.5f, 1.0f};
const ImVec4 kListBackground{0.08f, 0.08f, 0.08f, 1.0f};

// The list of every address the remote control answers on, and its button.
constexpr char kLocalAddressRow[] = "##local-address";
constexpr char kAllAddresses[] = "All addresses";
constexpr char kAddressList[] = "##addresses";
constexpr char kCopyHint[] = "Click an address to copy it";
// The list covers at least this much of the row, so the row and its button
// lie under it.
constexpr float kLeastListWidth = 260.0f;
// The notes under a line, set in from it.
constexpr float kNoteIndent = 16.0f;

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

struct ApplicationEntry {
  const char* caption;
  const char* identifier;
};

// The selector's entries on this build: LibreOffice Impress is driven only on Linux.
std::span<const ApplicationEntry> application_entries() {
  static constexpr ApplicationEntry kEntries[] = {
      {"Keynote", "keynote"}, {"PowerPoint", "powerpoint"}, {"LibreOffice Impress", "impress"}};
  std::span<const ApplicationEntry> entries(kEntries);
  return build_platform() == Platform::Linux ? entries : entries.first(2);
}

// The assets are compiled in: a missing one is a broken build, and shows
// as an empty font or an icon that fails to decode.
std::string_view asset(std::string_view name) { return find_blob(asset_blobs(), name).value_or(""); }

asio::awaitable<void> command_task(SharedSlideApp app, Command command) {
  // A window command always runs, or fails, and so always has an outcome.
  CommandOutcome done = co_await app.owner->run(command, asio::use_awaitable);
  if (!*done) print_error_line("Error: " + done->error().text);
}

void start_command(const SlideApp& app, Command command) {
  asio::co_spawn(*app.runtime, command_task(app, command), asio::detached);
}

void report_placed(const FrameHooks& hooks, std::string_view control) {
  if (hooks.placed) hooks.placed(control);
}

ImVec2 scaled(ImVec2 points, float factor) { return ImVec2(points.x * factor, points.y * factor); }

// Exactly `points` of vertical space before the next item: the panel stacks
// its parts without item spacing of its own.
void vertical_space(float points, DisplayScale scale) { ImGui::Dummy(ImVec2(0.0f, points * scale.points)); }

void draw_heading() {
  ImGui::PushFont(ImGui::GetIO().Fonts->Fonts[kHeadingFont]);
  const float free_width = ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(kTitle).x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, free_width / 2));
  ImGui::TextUnformatted(kTitle);
  ImGui::PopFont();
}

void begin_row(const char* caption) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(caption);
  ImGui::TableNextColumn();
}

void draw_application_selector(SlideApp& app, DisplayScale scale, const FrameHooks& hooks) {
  ImGui::SetNextItemWidth(-kButtonRoom * scale.points);  // lines up with the text fields below
  if (!ImGui::BeginCombo("##application", app.application.c_str())) {
    report_placed(hooks, "##application");  // while open, the last item is the list
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, scaled(kItemSpacing, scale.points));
  for (const ApplicationEntry& entry : application_entries()) {
    const bool chosen = ImGui::Selectable(entry.caption, app.application == entry.identifier);
    report_placed(hooks, entry.caption);
    if (chosen) {
      // Every pick starts a switch, also of the application already chosen:
      // that is how a presenter gets a fresh connector.
      app.application = entry.identifier;
      hooks.switch_application(app);
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndCombo();
}

bool button(const FrameHooks& hooks, const char* caption) {
  const bool clicked = ImGui::Button(caption);
  report_placed(hooks, caption);
  return clicked;
}

// A text field as wide as the cell allows with room for its button. Enter
// and leaving the field only end the editing: acting is the button's job.
void text_field(const FrameHooks& hooks, DisplayScale scale, const char* id, std::string& text) {
  ImGui::SetNextItemWidth(-kButtonRoom * scale.points);
  ImGui::InputText(id, &text);
  report_placed(hooks, id);
  ImGui::SameLine();
}

void draw_controls(SlideApp& app, const FrameHooks& hooks) {
  if (button(hooks, "\u23EE Previous")) hooks.run_command(app, Command{CommandKind::Prev});
  ImGui::SameLine();
  if (button(hooks, "Next \u23ED")) hooks.run_command(app, Command{CommandKind::Next});
}

void draw_slide_entry(SlideApp& app, DisplayScale scale, const FrameHooks& hooks) {
  text_field(hooks, scale, "##slide", app.slide_input);
  if (!button(hooks, "Go")) return;
  if (std::optional<std::uint32_t> slide = parse_slide_number(app.slide_input)) {
    hooks.run_command(app, Command{CommandKind::Goto, *slide});
  } else {
    app.error_message->store("Invalid slide number");
  }
}

void draw_port_entry(SlideApp& app, DisplayScale scale, const FrameHooks& hooks) {
  text_field(hooks, scale, "##port", app.port_input);
  if (!button(hooks, "Update")) return;
  if (std::optional<std::uint16_t> port = parse_port(app.port_input)) {
    // A send fails only when the server thread has ended; there is nobody
    // left to tell, so the window says nothing.
    (void)app.port_sender.send(*port);
  } else {
    app.error_message->store("Invalid port number");
  }
}

// One entry of the address list: the line to choose, and under it why a
// phone in the room cannot use it. Choosing it copies its address and
// leaves the list open, so that its last line can say what was copied.
void draw_address_line(const AddressLine& line, DisplayScale scale, const FrameHooks& hooks, ImGuiID copied_key) {
  if (ImGui::Selectable(line.text.c_str(), false, ImGuiSelectableFlags_DontClosePopups)) {
    ImGui::SetClipboardText(line.url.c_str());
    ImGui::GetStateStorage()->SetInt(copied_key, static_cast<int>(ImGui::GetID(line.url.c_str())));
  }
  report_placed(hooks, line.url);
  if (line.warning.empty()) return;
  ImGui::Indent(kNoteIndent * scale.points);
  ImGui::TextColored(kWarningColour, "%.*s", static_cast<int>(line.warning.size()), line.warning.data());
  ImGui::Unindent(kNoteIndent * scale.points);
}

// The list's last line: what choosing a line does, or what it copied. One
// line either way, so the list keeps its height and nothing moves under the
// pointer.
void draw_copy_note(std::span<const AddressLine> lines, ImGuiID copied_key) {
  const int copied = ImGui::GetStateStorage()->GetInt(copied_key);
  for (const AddressLine& line : lines) {
    if (static_cast<int>(ImGui::GetID(line.url.c_str())) != copied) continue;
    ImGui::TextColored(kCopiedColour, "Copied %s", line.url.c_str());
    return;
  }
  ImGui::TextDisabled("%s", kCopyHint);
}

// The row's address and its button: where they are drawn, and whether the
// pointer rests on either.
struct AddressRow {
  ImVec2 min;
  ImVec2 max;
  bool hovered = false;
};

// Every address the remote control answers on, over the "Local IP:" row
// while the pointer rests on the row, on its button or on the list itself.
// It covers the row and its button, from the address's left edge to near
// the window's right one, and ends where the row ends, so the pointer never
// crosses a gap between them; it is as high as its lines, scrolling beyond
// the room above the row.
void draw_address_list(const LocalAddresses& view, std::uint16_t port, const AddressRow& row, DisplayScale scale,
                       const FrameHooks& hooks) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float margin = kPanelMargin * scale.points / 2;
  const float right = viewport->Pos.x + viewport->Size.x - margin;
  const float left = std::max(viewport->Pos.x + margin, std::min(row.min.x, right - kLeastListWidth * scale.points));
  if (row.hovered && !ImGui::IsPopupOpen(kAddressList)) ImGui::OpenPopup(kAddressList);
  ImGui::SetNextWindowPos(ImVec2(right, row.max.y), ImGuiCond_Always, ImVec2(1.0f, 1.0f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(right - left, 0.0f),
                                      ImVec2(right - viewport->Pos.x - margin, row.max.y - viewport->Pos.y - margin));
  // Opaque: the row it covers must not show through its last line.
  ImGui::PushStyleColor(ImGuiCol_PopupBg, kListBackground);
  const bool open = ImGui::BeginPopup(kAddressList, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  if (!open) return;
  report_placed(hooks, kAddressList);
  const ImGuiID copied_key = ImGui::GetID("##copied");
  const std::vector<AddressLine> lines = address_lines(view, port);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, scaled(kItemSpacing, scale.points));
  for (const AddressLine& line : lines) draw_address_line(line, scale, hooks, copied_key);
  draw_copy_note(lines, copied_key);
  ImGui::PopStyleVar();
  if (!row.hovered && !ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    ImGui::GetStateStorage()->SetInt(copied_key, 0);  // the next look starts afresh
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// The address a phone in the room can use, and beside it the button whose
// list shows all of them. The list follows the port the server was last
// told, not the one still being typed.
void draw_local_address(const SlideApp& app, DisplayScale scale, const FrameHooks& hooks) {
  const std::shared_ptr<const LocalAddresses> view = app.local_addresses->read();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(view->row.c_str());
  report_placed(hooks, kLocalAddressRow);
  constexpr ImGuiHoveredFlags kUnderTheList = ImGuiHoveredFlags_AllowWhenBlockedByPopup;
  AddressRow row{.min = ImGui::GetItemRectMin(), .max = {}, .hovered = ImGui::IsItemHovered(kUnderTheList)};
  ImGui::SameLine();
  const bool clicked = button(hooks, kAllAddresses);
  row.max = ImGui::GetItemRectMax();
  row.hovered = row.hovered || clicked || ImGui::IsItemHovered(kUnderTheList);
  draw_address_list(*view, app.port_sender.value(), row, scale, hooks);
}

void draw_grid(SlideApp& app, DisplayScale scale, const FrameHooks& hooks) {
  // A table puts half the cell padding on each side of a cell boundary.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, scaled(ImVec2(kColumnSpacing / 2, kRowSpacing / 2), scale.points));
  if (ImGui::BeginTable("SlideControllerGrid", 2, ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn("caption", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("controls", ImGuiTableColumnFlags_WidthStretch);
    begin_row("Application:");
    draw_application_selector(app, scale, hooks);
    begin_row("Controls:");
    draw_controls(app, hooks);
    begin_row("Go to slide:");
    draw_slide_entry(app, scale, hooks);
    begin_row("Server Port:");
    draw_port_entry(app, scale, hooks);
    begin_row("Local IP:");
    draw_local_address(app, scale, hooks);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void draw_message(const SlideApp& app) {
  std::optional<std::string> message = app.error_message->read();
  if (!message) return;
  ImGui::PushStyleColor(ImGuiCol_Text, kRed);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(message->c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void add_font(ImFontAtlas& atlas, std::string_view bytes, float size, bool merge, const ImWchar* glyphs) {
  ImFontConfig config;
  // The bytes are compiled in and live as long as the program; the atlas
  // only reads them.
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  atlas.AddFontFromMemoryTTF(const_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), size, &config,
                             glyphs);
}

// --- The window itself -----------------------------------------------------

std::string toolkit_error() {
  const char* description = nullptr;
  glfwGetError(&description);
  return description != nullptr ? description : "The window could not be created";
}

struct GlfwSession {
  GlfwSession() = default;
  GlfwSession(const GlfwSession&) = delete;
  GlfwSession& operator=(const GlfwSession&) = delete;
  ~GlfwSession() { glfwTerminate(); }
};

struct WindowCloser {
  void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowCloser>;

// The ImGui context with its GLFW and OpenGL backends, torn down in reverse.
class ImGuiSession {
 public:
  ImGuiSession(GLFWwindow* window, DisplayScale scale) {
    ImGui::CreateContext();
    setup_look(scale);
    platform_ready_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
    renderer_ready_ = platform_ready_ && ImGui_ImplOpenGL3_Init(platform::kGlContext.glsl_version);
  }
  ImGuiSession(const ImGuiSession&) = delete;
  ImGuiSession& operator=(const ImGuiSession&) = delete;
  ~ImGuiSession() {
    if (renderer_ready_) ImGui_ImplOpenGL3_Shutdown();
    if (platform_ready_) ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  bool ready() const { return renderer_ready_; }

 private:
  bool platform_ready_ = false;
  bool renderer_ready_ = false;
};

DisplayScale window_scale(GLFWwindow* window, DisplayScale previous) {
  float content_scale = 1.0f;
  float unused = 1.0f;
  glfwGetWindowContentScale(window, &content_scale, &unused);
  int framebuffer_width = 0;
  int window_width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &framebuffer_width, &height);
  glfwGetWindowSize(window, &window_width, &height);
  return DisplayScale::of_window(content_scale, framebuffer_width, window_width, previous);
}

// The least size the user can give the window, at the display's scale.
void limit_size(GLFWwindow* window, DisplayScale scale) {
  glfwSetWindowSizeLimits(window, scale.coordinates(kWindowWidth), scale.coordinates(kWindowHeight), GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
}

Result<WindowHandle> create_window(const Icon& icon) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, platform::kGlContext.major_version);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, platform::kGlContext.minor_version);
  if (platform::kGlContext.core_forward_compatible) {
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  }
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kTitle);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kTitle);
  // Where window coordinates are pixels (Windows, X11), the size given here
  // is taken in points of the monitor the window opens on; elsewhere it
  // already is.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  WindowHandle window(glfwCreateWindow(kWindowWidth, kWindowHeight, kTitle, nullptr, nullptr));
  if (!window) return fail(toolkit_error());
  limit_size(window.get(), window_scale(window.get(), DisplayScale{}));
  GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.pixels.data())};
  glfwSetWindowIcon(window.get(), 1, &image);
  glfwMakeContextCurrent(window.get());
  glfwSwapInterval(1);
  return window;
}

// What the frame loop keeps of the window from one frame to the next.
struct WindowState {
  DisplayScale scale;
  WindowHeight height;
  // The size in points as the last frame left it: what the window keeps
  // when it moves to a display of another scale.
  float width_in_points = kWindowWidth;
  float height_in_points = kWindowHeight;
};

WindowState initial_state(GLFWwindow* window) {
  const DisplayScale scale = window_scale(window, DisplayScale{});
  return WindowState{.scale = scale, .height = WindowHeight(scale.coordinates(kWindowHeight))};
}

void remember_size(GLFWwindow* window, WindowState& state) {
  int width = 0;
  int height = 0;
  glfwGetWindowSize(window, &width, &height);
  if (width <= 0 || height <= 0) return;  // minimised
  state.width_in_points = static_cast<float>(width) / state.scale.points;
  state.height_in_points = static_cast<float>(height) / state.scale.points;
}

// On a display of another scale the fonts are rasterised anew, and the
// window keeps its size in points. Windows may already have resized it when
// it crossed to the other monitor; setting the same size again does nothing.
void follow_scale(GLFWwindow* window, WindowState& state) {
  const DisplayScale now = window_scale(window, state.scale);
  if (now == state.scale) return;
  state.height.rescale(now.coordinates(kWindowHeight), now.points / state.scale.points);
  state.scale = now;
  setup_look(now);
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
  limit_size(window, now);
  glfwSetWindowSize(window, static_cast<int>(std::lround(state.width_in_points * now.points)),
                    static_cast<int>(std::lround(state.height_in_points * now.points)));
}

// ImGui lays out in window coordinates: its display size is the window size.
void fit_height(GLFWwindow* window, WindowHeight& height, float needed) {
  int width = 0;
  int current = 0;
  glfwGetWindowSize(window, &width, &current);
  if (std::optional<int> next = height.fit(current, needed)) glfwSetWindowSize(window, width, *next);
}

void render_frame(GLFWwindow* window, SlideApp& app, WindowState& state) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  const float needed = draw_frame(app, state.scale);
  ImGui::Render();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(kClearColour[0], kClearColour[1], kClearColour[2], kClearColour[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
  fit_height(window, state.height, needed);
}

void run_frames(GLFWwindow* window, WindowState& state, SlideApp& app) {
  // An input shows its effect up to two frames late (a quick click's press
  // and release may come in one batch; a drop-down opens in the frame after
  // the click), so every wake-up by an event is followed by two frames at once.
  constexpr int kFollowUpFrames = 2;
  int follow_ups = 0;
  while (!glfwWindowShouldClose(window)) {
    if (follow_ups > 0) {
      glfwPollEvents();
      --follow_ups;
    } else {
      const double before = glfwGetTime();
      glfwWaitEventsTimeout(kIdleRepaintSeconds);
      if (glfwGetTime() - before < kIdleRepaintSeconds) follow_ups = kFollowUpFrames;
    }
    follow_scale(window, state);
    render_frame(window, app, state);
    remember_size(window, state);
  }
}

}  // namespace

std::optional<std::uint32_t> parse_slide_number(std::string_view text) { return parse_decimal<std::uint32_t>(text); }

std::optional<std::uint16_t> parse_port(std::string_view text) { return parse_decimal<std::uint16_t>(text); }

const FrameHooks& background_actions() {
  static const FrameHooks actions{
      .run_command = start_command,
      .switch_application = [](const SlideApp& app) { switch_application(app); },
      .placed = nullptr,
  };
  return actions;
}

DisplayScale DisplayScale::of_window(float content_scale, int framebuffer_width, int window_width,
                                     DisplayScale previous) {
  if (!std::isfinite(content_scale) || framebuffer_width <= 0 || window_width <= 0) return previous;
  // A whole number of pixels per coordinate (1, or the Retina or Wayland
  // buffer scale). The two widths are read one after the other, and a window
  // resized in between must not look like another scale.
  const float pixels = std::max(1.0f, std::round(static_cast<float>(framebuffer_width) / window_width));
  const float points = content_scale / pixels;
  if (!(points >= kLeastPoints && points <= kMostPoints)) return previous;
  if (!(points * pixels <= kMostPixelsPerPoint)) return previous;
  return DisplayScale{.points = points, .pixels = pixels};
}

int DisplayScale::coordinates(int logical) const { return static_cast<int>(std::lround(logical * points)); }

void setup_look(DisplayScale scale) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the window saves nothing between runs
  io.LogFilename = nullptr;
  // A steady cursor: a blinking one would need frames that idle would not give.
  io.ConfigInputTextCursorBlink = false;

  // Glyphs rasterised for the framebuffer's pixels, so text is crisp, and
  // measured in window coordinates.
  const float pixels_per_point = scale.points * scale.pixels;
  io.FontGlobalScale = 1.0f / scale.pixels;
  io.Fonts->Clear();
  const std::string_view text_font = asset("DejaVuSans-subset.ttf");
  const std::string_view symbol_font = asset("NotoSansSymbols2-subset.ttf");
  add_font(*io.Fonts, text_font, kBodyFontSize * pixels_per_point, false, kTextGlyphs);
  add_font(*io.Fonts, symbol_font, kSymbolFontSize * pixels_per_point, true, kSymbolGlyphs);
  add_font(*io.Fonts, text_font, kHeadingFontSize * pixels_per_point, false, kTextGlyphs);

  ImGuiStyle& style = ImGui::GetStyle();
  style = ImGuiStyle();  // dark colours
  style.ItemSpacing = kItemSpacing;
  style.ScaleAllSizes(scale.points);
  // Slim controls, so that the five rows and the message fit the window's
  // minimum height. Not rounded down to whole pixels as the sizes above:
  // at 150 % that would take a pixel from every row.
  style.FramePadding.y = 1.0f * scale.points;
}

float draw_frame(SlideApp& app, DisplayScale scale, const FrameHooks& hooks) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, scaled(ImVec2(kPanelMargin, kPanelMargin), scale.points));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##panel", nullptr, kPanelFlags);
  ImGui::PopStyleVar(3);
  // At the window's minimum height the message line reaches into the bottom
  // margin; drawing it there beats cutting it off.
  ImGui::PushClipRect(viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
                      false);

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kItemSpacing.x * scale.points, 0.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, kWhite);
  vertical_space(12.0f, scale);
  draw_heading();
  vertical_space(12.0f, scale);
  draw_grid(app, scale, hooks);
  vertical_space(8.0f, scale);
  draw_message(app);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  // The panel stacks without item spacing, so the cursor is where the last
  // line ends.
  const float needed = ImGui::GetCursorPosY() + kBottomMargin * scale.points;

  ImGui::PopClipRect();
  ImGui::End();
  return needed;
}

std::optional<int> WindowHeight::fit(int current, float needed) {
  const int wanted = std::max(minimum_, static_cast<int>(std::ceil(needed)));
  if (wanted > current) {
    if (!height_before_growing_) height_before_growing_ = std::max(minimum_, current);
    return wanted;
  }
  // Only a window grown here shrinks again, and never below its earlier height.
  if (!height_before_growing_) return std::nullopt;
  const int target = std::max(*height_before_growing_, wanted);
  if (target == *height_before_growing_) height_before_growing_.reset();
  if (target == current) return std::nullopt;
  return target;
}

void WindowHeight::rescale(int minimum, float factor) {
  minimum_ = minimum;
  if (height_before_growing_) {
    height_before_growing_ = std::max(minimum, static_cast<int>(std::lround(*height_before_growing_ * factor)));
  }
}

Result<Icon> decode_icon() {
  const std::string_view png = asset("icon.png");
  Icon icon;
  int channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                                static_cast<int>(png.size()), &icon.width, &icon.height, &channels, 4);
  if (pixels == nullptr) return fail("Failed to load icon");
  icon.pixels.assign(pixels, pixels + static_cast<std::size_t>(icon.width) * icon.height * 4);
  stbi_image_free(pixels);
  return icon;
}

Result<void> run_window(SlideApp app, const Icon& icon) {
  if (glfwInit() == GLFW_FALSE) return fail(toolkit_error());
  GlfwSession glfw;
  Result<WindowHandle> window = create_window(icon);
  if (!window) return std::unexpected(window.error());
  WindowState state = initial_state(window->get());
  ImGuiSession imgui(window->get(), state.scale);
  if (!imgui.ready()) return fail("The user interface could not be set up on this window");

  run_frames(window->get(), state, app);
  return {};
}

}  // namespace kesta
