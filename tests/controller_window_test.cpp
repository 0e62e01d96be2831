// The window's frame logic, driven like a user would drive it: an ImGui
// context without a renderer gets simulated pointer and keyboard input, and
// the frame is described exactly as the program describes it.
#include "controller_window.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <limits>
#include <map>
#include <thread>

#include "embedded_files.hpp"
#include "local_address.hpp"
#include "message_slot.hpp"
#include "platform/build_platform.hpp"
#include "support/test_support.hpp"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using testing::lines_of;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryDirectory;

struct SlideCase {
  std::string_view text;
  std::optional<std::uint32_t> want;
};
constexpr SlideCase kSlideCases[] = {
    {"12", 12},
    {"+12", 12},
    {"0", 0},
    {"007", 7},
    {"4294967295", 4294967295u},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"-1", std::nullopt},
    {"-0", std::nullopt},
    {"++1", std::nullopt},
    {" 12", std::nullopt},
    {"12 ", std::nullopt},
    {"1 2", std::nullopt},
    {"1.5", std::nullopt},
    {"1e3", std::nullopt},
    {"0x10", std::nullopt},
    {"twelve", std::nullopt},
    {"\xEF\xBC\x91\xEF\xBC\x92", std::nullopt},  // full-width digits
    {"4294967296", std::nullopt},
    {"99999999999999999999999", std::nullopt},
};

struct PortCase {
  std::string_view text;
  std::optional<std::uint16_t> want;
};
constexpr PortCase kPortCases[] = {
    {"3002", 3002},
    {"+3003", 3003},
    {"65535", 65535},
    {"0", 0},
    {"", std::nullopt},
    {"+", std::nullopt},
    {"-1", std::nullopt},
    {" 3002", std::nullopt},
    {"3002 ", std::nullopt},
    {"30.02", std::nullopt},
    {"65536", std::nullopt},
    {"4294967296", std::nullopt},
};

TEST(ParseSlideNumber, AcceptsDigitsWithAnOptionalPlusInRange) {
  for (const SlideCase& c : kSlideCases) {
    EXPECT_EQ(parse_slide_number(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParsePort, AcceptsDigitsWithAnOptionalPlusInRange) {
  for (const PortCase& c : kPortCases) {
    EXPECT_EQ(parse_port(c.text), c.want) << '"' << c.text << '"';
  }
}

// One window's frames on a SlideApp of its own, with the controls' actions
// recorded instead of run (unless a test installs the real ones).
class WindowFrameTest : public testing::RuntimeTest {
 protected:
  WindowFrameTest() { open_window(DisplayScale{}); }
  ~WindowFrameTest() override { ImGui::DestroyContext(); }

  // A fresh window of 400 x 200 points on a display of `display_scale`.
  void open_window(DisplayScale display_scale) {
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
    scale = display_scale;
    centres.clear();
    ImGui::CreateContext();
    setup_look(scale);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(400.0f * scale.points, 200.0f * scale.points);
    io.DisplayFramebufferScale = ImVec2(scale.pixels, scale.pixels);
    io.DeltaTime = 1.0f / 60.0f;
    for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = key;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // The grid settles its column widths over the first frames.
    for (int i = 0; i < 3; ++i) frame();
  }

  DisplayScale scale;

  SlideApp app{SharedSlideApp::make(runtime, io(), std::nullopt), default_application(),
               std::make_shared<LocalAddressSlot>(LocalAddresses{.row = "192.0.2.7"}), "3002", ""};
  std::optional<PortReceiver> server_side{app.port_sender.subscribe()};

  std::vector<Command> commands;
  std::vector<std::string> switches;
  std::map<std::string, ImVec2, std::less<>> centres;  // of each control, as last placed
  std::vector<std::string> placed_this_frame;

  FrameHooks recording{
      .run_command = [this](const SlideApp&, Command command) { commands.push_back(command); },
      .switch_application = [this](const SlideApp& copy) { switches.push_back(copy.application); },
      .placed = [this](std::string_view control) { note_placed(control); },
  };
  FrameHooks hooks = recording;

  void note_placed(std::string_view control) {
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    centres.insert_or_assign(std::string(control), ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2));
    placed_this_frame.emplace_back(control);
  }

  float needed_height = 0.0f;  // as the last frame asked for it

  void frame() {
    placed_this_frame.clear();
    ImGui::NewFrame();
    needed_height = draw_frame(app, scale, hooks);
    ImGui::Render();
  }

  // Frames as the program runs them: after each one the window takes the
  // height that the frame asked for. Returns the height they settle on.
  float fitted_frames(WindowHeight& height) {
    ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < 3; ++i) {
      frame();
      if (std::optional<int> next = height.fit(static_cast<int>(io.DisplaySize.y), needed_height)) {
        io.DisplaySize.y = static_cast<float>(*next);
      }
    }
    return io.DisplaySize.y;
  }

  void click(std::string_view control) {
    auto found = centres.find(control);
    ASSERT_NE(found, centres.end()) << "no control " << control;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = found->second;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  void press(ImGuiKey key, bool ctrl = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = ctrl;
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    io.KeyCtrl = false;
    frame();
  }

  void type(std::string_view text) {
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
    frame();
  }

  // Clicks into a text field and replaces its whole content by typing.
  void enter_text(std::string_view field, std::string_view text) {
    click(field);
    press(ImGuiKey_A, true);
    press(ImGuiKey_Delete);
    type(text);
  }

  void choose_application(std::string_view caption) {
    click("##application");
    frame();  // a new drop-down list is laid out before it is shown
    click(caption);
  }

  // How far down the last frame drew in the message's red; nothing if it
  // drew no red at all.
  static std::optional<float> red_bottom() {
    std::optional<float> bottom;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
        if (vertex.col == IM_COL32(255, 0, 0, 255)) bottom = std::max(bottom.value_or(vertex.pos.y), vertex.pos.y);
      }
    }
    return bottom;
  }
  static bool drew_red() { return red_bottom().has_value(); }
};

TEST_F(WindowFrameTest, TypingEditsTheFieldsDirectly) {
  enter_text("##slide", "+42");
  EXPECT_EQ(app.slide_input, "+42");
  enter_text("##port", "8080");
  EXPECT_EQ(app.port_input, "8080");
  EXPECT_TRUE(commands.empty());
}

TEST_F(WindowFrameTest, GoStartsOneGotoForAValidNumberAndOtherwiseSaysWhy) {
  for (const SlideCase& c : kSlideCases) {
    SCOPED_TRACE(std::string("slide text \"") + std::string(c.text) + '"');
    commands.clear();
    app.error_message->clear();
    enter_text("##slide", c.text);
    ASSERT_EQ(app.slide_input, c.text);
    click("Go");
    if (c.want) {
      EXPECT_EQ(commands, (std::vector<Command>{Command{CommandKind::Goto, *c.want}}));
      EXPECT_EQ(app.error_message->read(), std::nullopt);
    } else {
      EXPECT_TRUE(commands.empty());
      EXPECT_EQ(app.error_message->read(), "Invalid slide number");
    }
    EXPECT_EQ(app.slide_input, c.text);  // the field keeps what was typed
  }
}

TEST_F(WindowFrameTest, UpdateSendsAValidPortAndOtherwiseSaysWhy) {
  for (const PortCase& c : kPortCases) {
    SCOPED_TRACE(std::string("port text \"") + std::string(c.text) + '"');
    app.error_message->store("an earlier message");
    enter_text("##port", c.text);
    const std::uint16_t before = server_side->value();
    click("Update");
    if (c.want) {
      // Sent even when unchanged; a valid port leaves the message alone.
      EXPECT_TRUE(testing::take_change(*server_side));
      EXPECT_EQ(server_side->value(), *c.want);
      EXPECT_EQ(app.error_message->read(), "an earlier message");
    } else {
      EXPECT_EQ(server_side->value(), before);
      EXPECT_EQ(app.error_message->read(), "Invalid port number");
    }
  }
  EXPECT_TRUE(commands.empty());
}

TEST_F(WindowFrameTest, UpdateWithoutAServerIsSilent) {
  server_side.reset();
  click("Update");
  EXPECT_EQ(app.error_message->read(), std::nullopt);
}

TEST_F(WindowFrameTest, EnterAndLeavingAFieldDoNothing) {
  enter_text("##slide", "7");
  press(ImGuiKey_Enter);
  enter_text("##port", "4000");
  press(ImGuiKey_Enter);
  enter_text("##slide", "8");
  click("##port");  // leaves the slide field
  click("##slide");  // leaves the port field
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(switches.empty());
  EXPECT_EQ(server_side->value(), 3002);  // 4000 was never sent
  EXPECT_EQ(app.error_message->read(), std::nullopt);
}

TEST_F(WindowFrameTest, PreviousAndNextStartTheirCommands) {
  click("\u23EE Previous");
  click("Next \u23ED");
  click("Next \u23ED");
  std::vector<Command> expected = {Command{CommandKind::Prev}, Command{CommandKind::Next}, Command{CommandKind::Next}};
  EXPECT_EQ(commands, expected);
}

TEST_F(WindowFrameTest, ControlsComeInRowOrderWithThisBuildsApplications) {
  std::vector<std::string> closed = {"##application", "\u23EE Previous", "Next \u23ED", "##slide", "Go",
                                     "##port",        "Update",          "##local-address", "All addresses"};
  EXPECT_EQ(placed_this_frame, closed);
  click("##application");
  frame();
  // LibreOffice Impress is driven on Linux only.
  std::vector<std::string> open = {"Keynote", "PowerPoint"};
  if (build_platform() == Platform::Linux) open.push_back("LibreOffice Impress");
  open.insert(open.end(),
              {"\u23EE Previous", "Next \u23ED", "##slide", "Go", "##port", "Update", "##local-address", "All addresses"});
  EXPECT_EQ(placed_this_frame, open);
}

TEST_F(WindowFrameTest, ChoosingAnEntryStoresItsIdentifierAndStartsASwitch) {
  choose_application("Keynote");
  EXPECT_EQ(app.application, "keynote");
  choose_application("Keynote");  // the current one again
  std::vector<std::string> expected = {"keynote", "keynote"};
  if (build_platform() == Platform::Linux) {
    choose_application("LibreOffice Impress");
    EXPECT_EQ(app.application, "impress");
    expected.push_back("impress");
  }
  choose_application("PowerPoint");
  EXPECT_EQ(app.application, "powerpoint");
  expected.push_back("powerpoint");
  EXPECT_EQ(switches, expected);
  EXPECT_TRUE(commands.empty());
}

TEST_F(WindowFrameTest, TheMessageShowsInRedWhileTheSlotHoldsText) {
  frame();
  EXPECT_FALSE(drew_red());
  click("Go");  // an empty field
  EXPECT_TRUE(drew_red());
  app.error_message->clear();
  frame();
  EXPECT_FALSE(drew_red());
}

TEST_F(WindowFrameTest, ALongMessageShowsWholeInAGrownWindowThatShrinksBackWhenItClears) {
  WindowHeight height(200);
  EXPECT_EQ(fitted_frames(height), 200.0f);
  struct MessageCase {
    std::string_view text;
    bool grows;
  };
  constexpr MessageCase kMessages[] = {
      {"Invalid slide number", false},
      {"Failed to start presentation: Connector error: \"application still not running\"", true},
      {"Error: Connector error: \"the UNO bridge of LibreOffice does not work: a very long explanation that "
       "goes on for several lines, as a Python traceback's last line can, and still has to be read to the end\"",
       true},
  };
  float previous = 200.0f;
  for (const MessageCase& message : kMessages) {
    SCOPED_TRACE(message.text);
    app.error_message->store(std::string(message.text));
    const float grown = fitted_frames(height);
    ASSERT_TRUE(red_bottom().has_value());
    EXPECT_LE(*red_bottom(), grown);  // nothing of it below the bottom edge
    if (message.grows) {
      EXPECT_GT(grown, previous);
    } else {
      EXPECT_EQ(grown, 200.0f);
    }
    previous = grown;
  }
  app.error_message->clear();
  EXPECT_EQ(fitted_frames(height), 200.0f);
  EXPECT_FALSE(drew_red());
}

// A connector's error can be as long as its answer line; the window grows
// to show the whole message, so what it keeps is bounded.
TEST(MessageSlot, KeepsAMessageWithinTheLimitCutBetweenCharacters) {
  struct Case {
    std::string what;
    std::string text;
    std::string want;
  };
  const std::string x_at_limit(kMessageLimit, 'x');
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"a short message", "Invalid port number", "Invalid port number"},
      {"exactly the limit", x_at_limit, x_at_limit},
      {"a byte over", x_at_limit + "y", std::string(kMessageLimit - 3, 'x') + "..."},
      {"a character across the cut", std::string(kMessageLimit - 4, 'x') + e_acute + "tail",
       std::string(kMessageLimit - 4, 'x') + "..."},
      {"a character just before the cut", std::string(kMessageLimit - 5, 'x') + e_acute + "tail",
       std::string(kMessageLimit - 5, 'x') + e_acute + "..."},
      {"an answer line's worth", std::string(16 * 1024 * 1024, 'z'), std::string(kMessageLimit - 3, 'z') + "..."},
      {"bytes that are no UTF-8", std::string(kMessageLimit + 1, '\xFF'), std::string(kMessageLimit - 3, '\xFF') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageSlot slot;
    slot.store(c.text);
    EXPECT_EQ(slot.read(), c.want);
    slot.pin(c.text + "!");
    ASSERT_TRUE(slot.read().has_value());
    EXPECT_LE(slot.read()->size(), kMessageLimit);
  }
}

struct FitStep {
  int current;
  float needed;
  std::optional<int> want;
};

// Each table is one window's history, step by step.
TEST(WindowHeight, GrowsToTheContentAndReturnsToItsEarlierHeightOnly) {
  const std::vector<std::vector<FitStep>> histories = {
      // A message of three lines comes, grows to four, shrinks to two, clears.
      {{200, 190.0f, std::nullopt}, {200, 230.5f, 231}, {231, 230.5f, std::nullopt}, {231, 250.0f, 250},
       {250, 215.0f, 215}, {215, 180.0f, 200}, {200, 180.0f, std::nullopt}},
      // A window the user made taller keeps its height, before and after.
      {{300, 230.0f, std::nullopt}, {300, 350.0f, 350}, {350, 180.0f, 300}},
      // Content that needs less than the minimum never asks for less.
      {{200, 10.0f, std::nullopt}, {200, 0.0f, std::nullopt}},
      // A window below the minimum (the toolkit's limits not applied yet)
      // grows for its content and then settles at the minimum.
      {{150, 220.0f, 220}, {220, 100.0f, 200}},
  };
  for (const std::vector<FitStep>& history : histories) {
    WindowHeight height(200);
    for (std::size_t step = 0; step < history.size(); ++step) {
      const FitStep& s = history[step];
      EXPECT_EQ(height.fit(s.current, s.needed), s.want)
          << "history starting at " << history.front().current << ", step " << step;
    }
  }
}

TEST_F(WindowFrameTest, OnAScaledDisplayEverythingIsThatMuchLargerAndTheTextCrisp) {
  app.error_message->store("Failed to start presentation: Connector error: \"application still not running\"");
  frame();
  const std::map<std::string, ImVec2, std::less<>> at_one = centres;
  const float needed_at_one = needed_height;
  const float body_at_one = ImGui::GetFontSize();

  struct ScaleCase {
    DisplayScale scale;
    float rasterised;  // pixels of the body font's glyphs
  };
  // Windows or X11 at 150 % and 200 %; a Retina Mac, whose window counts in points.
  constexpr ScaleCase kScales[] = {{{1.5f, 1.0f}, 19.5f}, {{2.0f, 1.0f}, 26.0f}, {{1.0f, 2.0f}, 26.0f}};
  for (const ScaleCase& c : kScales) {
    SCOPED_TRACE(::testing::Message() << "points " << c.scale.points << ", pixels " << c.scale.pixels);
    open_window(c.scale);
    const float factor = c.scale.points;
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, c.rasterised);
    EXPECT_FLOAT_EQ(ImGui::GetFontSize(), body_at_one * factor);
    ASSERT_EQ(centres.size(), at_one.size());
    for (const auto& [control, centre] : at_one) {
      SCOPED_TRACE(control);
      // Positions are rounded to whole coordinates along the way.
      EXPECT_NEAR(centres.at(control).x, centre.x * factor, 2.0f * factor);
      EXPECT_NEAR(centres.at(control).y, centre.y * factor, 2.0f * factor);
    }
    EXPECT_NEAR(needed_height, needed_at_one * factor, 2.0f * factor);
  }
}

TEST(DisplayScale, SplitsTheContentScaleByWhatTheWindowCountsIn) {
  struct Case {
    float content_scale;
    int framebuffer_width;
    int window_width;
    DisplayScale want;
  };
  const DisplayScale previous{1.25f, 1.0f};
  const Case cases[] = {
      {1.0f, 400, 400, {1.0f, 1.0f}},
      {1.5f, 600, 600, {1.5f, 1.0f}},   // Windows, X11: coordinates are pixels
      {2.0f, 800, 400, {1.0f, 2.0f}},   // macOS: coordinates are points
      {1.0f, 400, 401, {1.0f, 1.0f}},   // resized between the two readings
      {2.0f, 801, 400, {1.0f, 2.0f}},
      {1.5f, 0, 0, previous},           // minimised
      {0.0f, 400, 400, previous},
      // Xft.dpi is any text a user typed: no scale, none beyond 16 or below
      // 1/4, nor one a framebuffer far wider than its window divides away.
      {std::numeric_limits<float>::quiet_NaN(), 400, 400, previous},
      {std::numeric_limits<float>::infinity(), 400, 400, previous},
      {-1.5f, 400, 400, previous},
      {0.001f, 400, 400, previous},
      {100.0f, 400, 400, previous},
      {16.0f, 400, 400, {16.0f, 1.0f}},
      {0.25f, 400, 400, {0.25f, 1.0f}},
      {2.0f, 2147483647, 1, previous},
      // Nor glyphs of more than 16 pixels a point, however the two split.
      {1e10f, 2147483647, 1, previous},
      {32.0f, 800, 400, previous},
      {16.0f, 800, 400, {8.0f, 2.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayScale::of_window(c.content_scale, c.framebuffer_width, c.window_width, previous), c.want)
        << c.content_scale << " " << c.framebuffer_width << "/" << c.window_width;
  }
  EXPECT_EQ((DisplayScale{1.5f, 1.0f}.coordinates(200)), 300);
  EXPECT_EQ((DisplayScale{1.25f, 1.0f}.coordinates(250)), 313);  // rounded, not cut
  EXPECT_EQ((DisplayScale{1.0f, 2.0f}.coordinates(400)), 400);
}

TEST(WindowHeight, OnAnotherDisplayReturnsToItsEarlierHeightAtTheNewScale) {
  WindowHeight height(200);
  EXPECT_EQ(height.fit(200, 260.0f), 260);  // grown for a message
  height.rescale(300, 1.5f);
  EXPECT_EQ(height.fit(390, 390.0f), std::nullopt);
  EXPECT_EQ(height.fit(390, 100.0f), 300);  // the message cleared
  EXPECT_EQ(height.fit(300, 100.0f), std::nullopt);

  WindowHeight taller(200);
  EXPECT_EQ(taller.fit(250, 300.0f), 300);  // made taller by the user, then grown
  taller.rescale(200, 0.5f);  // never below the new minimum
  EXPECT_EQ(taller.fit(150, 10.0f), 200);
}

TEST_F(WindowFrameTest, TheButtonFontHasItsOwnGlyphsForBothSymbols) {
  // Whatever fonts the machine has: a missing glyph would show as "?".
  const ImFont* body = ImGui::GetIO().Fonts->Fonts[0];
  EXPECT_NE(body->FindGlyphNoFallback(0x23EE), nullptr);
  EXPECT_NE(body->FindGlyphNoFallback(0x23ED), nullptr);
  EXPECT_NE(body->FindGlyphNoFallback(0x2014), nullptr);  // the address list's dash
}

// The window's list of addresses, over a machine with a LAN, a VPN and a
// container bridge; the clipboard is the test's own.
class AddressListTest : public WindowFrameTest {
 protected:
  AddressListTest() {
    app.local_addresses->store(LocalAddresses{
        .row = "192.168.1.23",
        .addresses = {{"127.0.0.1", "lo", AdapterKind::Loopback},
                      {"172.17.0.1", "docker0", AdapterKind::VirtualSwitch},
                      {"10.8.0.2", "tun0", AdapterKind::Tunnel},
                      {"192.168.1.23", "wlp2s0", AdapterKind::Lan}},
        .name = "kesta-laptop.local",
        .name_address = "192.168.1.23"});
    ImGuiIO& io = ImGui::GetIO();
    io.ClipboardUserData = &clipboard;
    io.SetClipboardTextFn = [](void* data, const char* text) { *static_cast<std::string*>(data) = text; };
    io.GetClipboardTextFn = [](void* data) { return static_cast<std::string*>(data)->c_str(); };
    frame();
  }

  // Rests the pointer on `control` for a few frames.
  void hover(std::string_view control) {
    auto found = centres.find(control);
    ASSERT_NE(found, centres.end()) << "no control " << control;
    rest_at(found->second);
  }
  void rest_at(ImVec2 position) {
    ImGui::GetIO().MousePos = position;
    for (int i = 0; i < 3; ++i) frame();
  }
  // Off the list, which ends where its row ends: below the grid.
  void move_away() { rest_at(ImVec2(25.0f * scale.points, ImGui::GetIO().DisplaySize.y - 4.0f * scale.points)); }

  // The list's lines as the last frame placed them, or none while it is closed.
  std::vector<std::string> listed() const {
    std::vector<std::string> urls;
    bool open = false;
    for (const std::string& control : placed_this_frame) {
      if (control == "##addresses") open = true;
      if (open && control.starts_with("http://")) urls.push_back(control);
    }
    return urls;
  }

  std::string clipboard;
};

TEST_F(AddressListTest, ClosedUntilThePointerRestsOnTheRowOrItsButton) {
  EXPECT_EQ(listed(), std::vector<std::string>{});
  const std::vector<std::string> want = {"http://192.168.1.23:3002/next", "http://kesta-laptop.local:3002/next",
                                         "http://10.8.0.2:3002/next", "http://172.17.0.1:3002/next",
                                         "http://127.0.0.1:3002/next"};
  for (const char* control : {"##local-address", "All addresses"}) {
    SCOPED_TRACE(control);
    hover(control);
    EXPECT_EQ(listed(), want);
    move_away();
    EXPECT_EQ(listed(), std::vector<std::string>{});
  }
  hover("##local-address");
  hover("http://127.0.0.1:3002/next");  // on the list itself it stays open
  EXPECT_EQ(listed(), want);
}

TEST_F(AddressListTest, ChoosingALineCopiesItsAddressAndSaysSo) {
  hover("##local-address");
  click("http://10.8.0.2:3002/next");
  EXPECT_EQ(clipboard, "http://10.8.0.2:3002/next");
  EXPECT_EQ(listed().size(), 5u);  // still open, saying what was copied
  click("http://kesta-laptop.local:3002/next");
  EXPECT_EQ(clipboard, "http://kesta-laptop.local:3002/next");
  move_away();
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(commands.empty());
}

TEST_F(AddressListTest, FollowsThePortTheServerWasToldAndTheAddressesAsTheyChange) {
  enter_text("##port", "8080");
  hover("All addresses");
  EXPECT_EQ(listed().front(), "http://192.168.1.23:3002/next");  // typed, not yet sent
  move_away();
  click("Update");
  hover("All addresses");
  EXPECT_EQ(listed().front(), "http://192.168.1.23:8080/next");

  app.local_addresses->store(LocalAddresses{.row = "10.20.0.5", .addresses = {{"10.20.0.5", "eth0", AdapterKind::Lan}}});
  frame();
  EXPECT_EQ(listed(), std::vector<std::string>{"http://10.20.0.5:8080/next"});
}

TEST_F(AddressListTest, ALongListStaysInsideTheWindowAtEveryScale) {
  LocalAddresses many{.row = "192.168.1.23"};
  for (int i = 0; i < 12; ++i) {
    many.addresses.push_back({"10.0." + std::to_string(i) + ".1", "vEthernet (Switch " + std::to_string(i) + ")",
                              AdapterKind::VirtualSwitch});
  }
  app.local_addresses->store(many);
  for (DisplayScale display_scale : {DisplayScale{}, DisplayScale{1.5f, 1.0f}}) {
    SCOPED_TRACE(display_scale.points);
    open_window(display_scale);
    hover("All addresses");
    const ImGuiIO& io = ImGui::GetIO();
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_GT(data->CmdListsCount, 1);  // the panel and the list
    for (int list = 0; list < data->CmdListsCount; ++list) {
      for (const ImDrawCmd& command : data->CmdLists[list]->CmdBuffer) {
        EXPECT_GE(command.ClipRect.x, 0.0f);
        EXPECT_GE(command.ClipRect.y, 0.0f);
        EXPECT_LE(command.ClipRect.z, io.DisplaySize.x);
        EXPECT_LE(command.ClipRect.w, io.DisplaySize.y);
      }
    }
  }
}

// The program's own actions, on real connector processes.
class BackgroundActionTest : public WindowFrameTest {
 protected:
  BackgroundActionTest() { hooks = background_actions(); }

  // Waits until the message differs from `before` (a finished command always
  // stores or clears it), then for the action's own end, so that everything
  // it writes has been written.
  std::optional<std::string> message_after_command(const std::optional<std::string>& before) {
    testing::wait_until([&] { return app.error_message->read() != before; });
    runtime->join();
    return app.error_message->read();
  }
};

TEST_F(BackgroundActionTest, ACommandWithoutASlideshowIsReportedOnStandardError) {
  CaptureStderr();
  click("Next \u23ED");
  std::optional<std::string> message = message_after_command(std::nullopt);
  EXPECT_EQ(GetCapturedStderr(), "Error: No slideshow available\n");
  EXPECT_EQ(message, "No slideshow available");
}

TEST_F(BackgroundActionTest, AFailedCommandWritesTheReturnedTextAfterItsOwnPrefix) {
  ScopedEnvironment error{"KESTA_FAKE_ERROR", "no slide show is running"};
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  app.owner->install(Slideshow(std::move(*connector)), SlideshowSource::Switch);
  CaptureStderr();
  click("\u23EE Previous");
  std::optional<std::string> message = message_after_command(std::nullopt);
  EXPECT_EQ(GetCapturedStderr(), "Error: Error: Connector error: \"no slide show is running\"\n");
  EXPECT_EQ(message, "Error: Connector error: \"no slide show is running\"");
}

TEST_F(BackgroundActionTest, GoReachesTheConnectorWithExactlyOneGoto) {
  TemporaryDirectory directory;
  const std::filesystem::path log = directory.path() / "requests";
  ScopedEnvironment logging{"KESTA_FAKE_LOG", log.string()};
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  app.owner->install(Slideshow(std::move(*connector)), SlideshowSource::Switch);
  app.error_message->store("Invalid slide number");
  enter_text("##slide", "+12");
  click("Go");
  EXPECT_EQ(message_after_command("Invalid slide number"), std::nullopt);  // cleared by the success
  std::vector<std::string> expected = {R"({"command":"STAT"})", R"({"command":"GOTO 12"})"};
  EXPECT_EQ(lines_of(read_file(log)), expected);
}

}  // namespace
}  // namespace kesta
