// A stand-in for Microsoft PowerPoint under Wine: an out-of-process automation
// server named POWERPNT.EXE, registered as "PowerPoint.Application", with the
// part of PowerPoint's object model that the Windows connector engine uses,
// behaving as PowerPoint does where the engine's answers depend on it:
// ActivePresentation and ActiveWindow raise without a presentation, Item and
// GotoSlide raise PowerPoint's range errors, Next on the last slide ends the
// show, Previous on the first stays there, Presentations.Open of a file it
// cannot read raises, and a Long parameter refuses a number that is no number.
// While busy it turns calls away through its message filter, as PowerPoint
// does with a dialog open; it can refuse to be bound, as a PowerPoint
// running at another level than its client or an Office whose registration
// is broken does; and it can hold decks in Protected View, where they are not
// among the presentations until the user chooses Enable Editing.
//
//   POWERPNT.EXE /channel:FOLDER [DECK]
//
// DECK, a presentation file (below), is opened at start, as PowerPoint opens
// the file it is started with. Through FOLDER the tests see and steer it:
//   state.json  written whenever something changes: presentations (slide
//               count, selected slide), slide show windows (presentation,
//               position, state), Visible, whether a call hangs, and every
//               change asked of it since the last reset, as "calls";
//               written first once the automation object is registered.
//   world.json  written by a test: taken (and deleted) as soon as it
//               appears, it replaces everything, calls included; its "id"
//               is then the state's "world". One it cannot take changes
//               nothing, and the state's "refused world" says why.
//   hang        while this file exists, the next call waits for its removal.
//   busy        a busy spell, {"from": member or null, "rejections": n or
//               null}: from the first call of that member (null: any call),
//               that call included, every call on the object model is
//               turned away (RPC_E_CALL_REJECTED), n of them (then the file
//               is deleted) or until the file is removed. Activation and
//               COM's reference counting still pass, as the bind then does.
//               A file with other contents is a new spell. The state counts
//               the calls turned away since the last world as "rejections".
//   quit        PowerPoint is closed by hand: it ends as soon as this appears
//               (without a call in progress), its automation object revoked.
//   enable-editing  the user chooses Enable Editing on the first deck in
//               Protected View, as soon as this appears (and is deleted): the
//               deck becomes the active presentation.
//   present     the user starts the slide show of the active presentation
//               (F5), as soon as this appears (and is deleted).
// Started by COM (-Embedding), without a channel, it keeps no state file.
//
// A presentation file is JSON: {"slides": N or [slide, ...], "selected": n,
// "windowless": false}, a slide {"shapes": [shape, ...], "notes": [shape,
// ...]}, a shape [kind] or [kind, text], kind one of title, body, centerTitle,
// subtitle, verticalTitle, slideImage, textBox, picture; N plain slides are
// titled "Slide 1" to "Slide N". A world is {"visible": false,
// "presentations": [presentation, ...], "shows": [{"presentation": index,
// "position": n}, ...], "protected view": [presentation, ...], "refuses
// binding": "0x80080005"}; while it refuses binding, creating the application
// fails with that HRESULT. The state lists the slide counts of the decks in
// Protected View as "protected view".

#include "automation.hpp"

#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using kesta::automation::Access;
using kesta::automation::Arguments;
using kesta::automation::Raised;
using nlohmann::json;

// {91493441-5A91-11CF-8700-00AA0060263B}, PowerPoint.Application's class.
constexpr CLSID kApplicationClass = {0x91493441, 0x5A91, 0x11CF, {0x87, 0x00, 0x00, 0xAA, 0x00, 0x60, 0x26, 0x3B}};

// PowerPoint's error number for refused requests, and its source.
constexpr HRESULT kPowerPointError = HRESULT(0x80048240);
constexpr const wchar_t* kSource = L"Microsoft PowerPoint";

constexpr long kMsoTrue = -1;
constexpr long kMsoFalse = 0;
constexpr long kMsoPlaceholder = 14;
constexpr long kMsoPicture = 13;
constexpr long kMsoTextBox = 17;
constexpr long kSlideShowRunning = 1;

[[noreturn]] void refuse(const std::wstring& text) { throw Raised{kPowerPointError, text, kSource}; }

[[noreturn]] void out_of_range(const std::wstring& member, long index, long last) {
  refuse(member + L" : Integer out of range. " + std::to_wstring(index) + L" is not in the valid range of 1 to " +
         std::to_wstring(last) + L".");
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

std::wstring wide(const std::string& bytes) {
  if (bytes.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  std::wstring text(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), text.data(), size);
  return text;
}

// A value as the calls list writes it, the way a script would spell it.
std::string literal(const VARIANT& value) {
  VARIANT copy;
  VariantInit(&copy);
  if (value.vt == VT_BOOL) return value.boolVal ? "true" : "false";
  if (value.vt == VT_BSTR) return json(utf8(std::wstring(value.bstrVal, SysStringLen(value.bstrVal)))).dump();
  if (SUCCEEDED(VariantChangeType(&copy, const_cast<VARIANT*>(&value), 0, VT_BSTR))) {
    std::string text = utf8(std::wstring(copy.bstrVal, SysStringLen(copy.bstrVal)));
    VariantClear(&copy);
    return text;
  }
  return "?";
}

// ------------------------------------------------------------------ model

struct Shape {
  long type;
  long placeholder;                 // for placeholders
  std::optional<std::wstring> text;  // none: no text frame
};

struct Slide {
  std::vector<Shape> shapes;
  std::vector<Shape> notes;
};

struct Presentation {
  std::wstring path;
  std::vector<Slide> slides;
  std::optional<long> selected;  // slide selected in its window
  bool windowless = false;
  long starting_slide = 1;
  long ending_slide = 0;
};

struct Show {
  std::shared_ptr<Presentation> presentation;
  long position;
  long state = kSlideShowRunning;
};

Shape shape_from(const json& description) {
  std::string kind = description.at(0).get<std::string>();
  std::optional<std::wstring> text;
  if (description.size() > 1) text = wide(description.at(1).get<std::string>());
  struct Kind {
    const char* name;
    long type;
    long placeholder;
  };
  static constexpr Kind kKinds[] = {
      {"title", kMsoPlaceholder, 1},      {"body", kMsoPlaceholder, 2},       {"centerTitle", kMsoPlaceholder, 3},
      {"subtitle", kMsoPlaceholder, 4},   {"verticalTitle", kMsoPlaceholder, 5}, {"slideImage", kMsoPlaceholder, 9},
      {"textBox", kMsoTextBox, 0},        {"picture", kMsoPicture, 0},
  };
  for (const Kind& known : kKinds) {
    if (kind == known.name) return Shape{known.type, known.placeholder, text};
  }
  throw std::runtime_error("unknown shape kind " + kind);
}

std::vector<Shape> shapes_from(const json& list) {
  std::vector<Shape> shapes;
  for (const json& item : list) shapes.push_back(shape_from(item));
  return shapes;
}

std::shared_ptr<Presentation> presentation_from(const json& description, std::wstring path) {
  auto presentation = std::make_shared<Presentation>();
  presentation->path = std::move(path);
  const json& slides = description.at("slides");
  if (slides.is_number()) {
    for (int i = 1; i <= slides.get<int>(); ++i) {
      presentation->slides.push_back(Slide{{Shape{kMsoPlaceholder, 1, L"Slide " + std::to_wstring(i)}}, {}});
    }
  } else {
    for (const json& slide : slides) {
      presentation->slides.push_back(
          Slide{shapes_from(slide.value("shapes", json::array())), shapes_from(slide.value("notes", json::array()))});
    }
  }
  if (!presentation->slides.empty()) presentation->selected = 1;
  if (auto selected = description.find("selected"); selected != description.end()) {
    presentation->selected = selected->is_null() ? std::nullopt : std::optional<long>(selected->get<long>());
  }
  presentation->windowless = description.value("windowless", false);
  presentation->ending_slide = long(presentation->slides.size());
  return presentation;
}

std::optional<json> read_json(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  json value = json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Everything PowerPoint holds, and the channel through which tests see it.
class World {
 public:
  std::vector<std::shared_ptr<Presentation>> presentations;
  // Decks in Protected View, each in a window of its own.
  std::vector<std::shared_ptr<Presentation>> protected_view;
  std::vector<std::shared_ptr<Show>> shows;
  bool visible = false;
  bool quitting = false;
  HRESULT bind_refusal = S_OK;

  void open_channel(std::wstring folder) { channel_ = std::move(folder); }

  // Records a change asked of PowerPoint.
  void act(std::string call) {
    calls_.push_back(std::move(call));
    publish();
  }

  std::vector<std::shared_ptr<Presentation>> windowed() const {
    std::vector<std::shared_ptr<Presentation>> found;
    for (const auto& presentation : presentations) {
      if (!presentation->windowless) found.push_back(presentation);
    }
    return found;
  }

  void end_show(const std::shared_ptr<Show>& show) { std::erase(shows, show); }

  // Enable Editing: the deck leaves Protected View and becomes the active
  // presentation.
  void enable_editing(const std::shared_ptr<Presentation>& presentation) {
    std::erase(protected_view, presentation);
    presentations.insert(presentations.begin(), presentation);
    publish();
  }

  // A slide show started by the user, over the whole deck.
  void present(const std::shared_ptr<Presentation>& presentation) {
    std::erase_if(shows, [&](const auto& show) { return show->presentation == presentation; });
    shows.insert(shows.begin(), std::make_shared<Show>(Show{presentation, 1}));
    publish();
  }

  void close(const std::shared_ptr<Presentation>& presentation) {
    std::erase(presentations, presentation);
    std::erase_if(shows, [&](const auto& show) { return show->presentation == presentation; });
  }

  // Runs before every call of the object model that the message filter let
  // through: a spell that begins with this member turns it away.
  void serve_channel(const wchar_t* member) {
    if (channel_.empty()) return;
    hang_while_asked();
    read_spell();
    if (spell_ && !spell_->started && spell_->from && *spell_->from == member) {
      spell_->started = true;
      if (turn_away()) throw kesta::automation::Refused{RPC_E_CALL_REJECTED, 0};
    }
  }

  // The message filter's question for a call on the object model.
  bool busy() {
    if (channel_.empty()) return false;
    read_spell();
    if (!spell_ || (!spell_->started && spell_->from)) return false;
    spell_->started = true;
    return turn_away();
  }

  // Serves the message loop until Quit or a quit by hand, taking every world
  // a test leaves in the channel as it arrives.
  void run() {
    HANDLE change = INVALID_HANDLE_VALUE;
    if (!channel_.empty()) {
      change = FindFirstChangeNotificationW(channel_.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
      take_world();
    }
    DWORD handles = change == INVALID_HANDLE_VALUE ? 0 : 1;
    for (;;) {
      DWORD woken = MsgWaitForMultipleObjects(handles, &change, FALSE, INFINITE, QS_ALLINPUT);
      if (handles == 1 && woken == WAIT_OBJECT_0) {
        FindNextChangeNotification(change);
        if (DeleteFileW((channel_ + L"\\quit").c_str())) break;
        take_world();
        take_user_actions();
        continue;
      }
      MSG message;
      bool quit = false;
      while (!quit && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        quit = message.message == WM_QUIT;
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      if (quit) break;
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  }

  // Replaces everything by `world`, or throws and changes nothing.
  void load(const json& world) {
    std::vector<std::shared_ptr<Presentation>> opened;
    std::vector<std::shared_ptr<Presentation>> protected_decks;
    std::vector<std::shared_ptr<Show>> running;
    for (const json& presentation : world.value("presentations", json::array())) {
      opened.push_back(presentation_from(presentation, wide(presentation.value("path", std::string()))));
    }
    for (const json& presentation : world.value("protected view", json::array())) {
      protected_decks.push_back(presentation_from(presentation, wide(presentation.value("path", std::string()))));
    }
    for (const json& show : world.value("shows", json::array())) {
      running.push_back(std::make_shared<Show>(
          Show{opened.at(show.at("presentation").get<std::size_t>()), show.at("position").get<long>()}));
    }
    bool shown = world.value("visible", false);
    HRESULT refusal = HRESULT(std::stoul(world.value("refuses binding", std::string("0")), nullptr, 16));
    presentations = std::move(opened);
    protected_view = std::move(protected_decks);
    shows = std::move(running);
    visible = shown;
    bind_refusal = refusal;
    world_id_ = world.value("id", json());
    calls_.clear();
    rejections_ = 0;
    spell_.reset();
  }

  void publish() {
    if (channel_.empty()) return;
    json state = {{"world", world_id_},   {"refused world", refused_world_}, {"visible", visible},
                  {"hanging", hanging_}, {"calls", calls_},
                  {"rejections", rejections_}};
    json& listed = state["presentations"] = json::array();
    for (const auto& presentation : presentations) {
      listed.push_back({{"path", utf8(presentation->path)},
                        {"slides", presentation->slides.size()},
                        {"selected", presentation->selected ? json(*presentation->selected) : json()}});
    }
    json& guarded = state["protected view"] = json::array();
    for (const auto& presentation : protected_view) guarded.push_back(presentation->slides.size());
    json& running = state["shows"] = json::array();
    for (const auto& show : shows) {
      auto index = std::find(presentations.begin(), presentations.end(), show->presentation) - presentations.begin();
      running.push_back({{"presentation", index}, {"position", show->position}, {"state", show->state}});
    }
    std::wstring temporary = channel_ + L"\\state.json.new";
    {
      std::ofstream file(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
      file << state.dump() << '\n';
    }
    MoveFileExW(temporary.c_str(), (channel_ + L"\\state.json").c_str(), MOVEFILE_REPLACE_EXISTING);
  }

 private:
  struct Spell {
    std::string text;  // the file's contents, which tell one spell from the next
    std::optional<std::wstring> from;
    std::optional<long> left;
    bool started = false;
  };

  // Follows the busy file: a new spell when its contents change, none
  // without it.
  void read_spell() {
    std::wstring path = channel_ + L"\\busy";
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    if (!file) {
      spell_.reset();
      return;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (spell_ && spell_->text == text.str()) return;
    json description = json::parse(text.str(), nullptr, false);
    if (!description.is_object()) return;  // still being written
    Spell spell{text.str()};
    if (const json& from = description.value("from", json()); from.is_string()) spell.from = wide(from.get<std::string>());
    if (const json& left = description.value("rejections", json()); left.is_number()) spell.left = left.get<long>();
    spell_ = std::move(spell);
  }

  // Counts one call turned away; false once the spell has turned away all
  // it was to, which ends it.
  bool turn_away() {
    if (spell_->left && *spell_->left <= 0) {
      spell_.reset();
      DeleteFileW((channel_ + L"\\busy").c_str());
      publish();
      return false;
    }
    if (spell_->left) --*spell_->left;
    ++rejections_;
    publish();
    return true;
  }

  void take_world() {
    std::wstring path = channel_ + L"\\world.json";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    std::optional<json> world = read_json(path);
    DeleteFileW(path.c_str());
    // A world it cannot read leaves everything as it was and says why.
    refused_world_ = world ? json() : json("world.json is not JSON");
    if (world) {
      try {
        load(*world);
      } catch (const std::exception& error) {
        refused_world_ = error.what();
      }
    }
    publish();
  }

  // What the user does in PowerPoint's window, asked through the channel.
  void take_user_actions() {
    if (DeleteFileW((channel_ + L"\\enable-editing").c_str()) && !protected_view.empty()) {
      enable_editing(protected_view.front());
    }
    if (DeleteFileW((channel_ + L"\\present").c_str())) {
      auto active = windowed();
      if (!active.empty()) present(active.front());
    }
  }

  void hang_while_asked() {
    std::wstring path = channel_ + L"\\hang";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    hanging_ = true;
    publish();
    HANDLE change = FindFirstChangeNotificationW(channel_.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
    while (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      // The timeout covers a change that slipped in before the first wait.
      if (change != INVALID_HANDLE_VALUE && WaitForSingleObject(change, 200) == WAIT_OBJECT_0) {
        FindNextChangeNotification(change);
      } else if (change == INVALID_HANDLE_VALUE) {
        Sleep(50);
      }
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    hanging_ = false;
    publish();
  }

  std::wstring channel_;
  std::vector<std::string> calls_;
  json world_id_;
  json refused_world_;
  bool hanging_ = false;
  std::optional<Spell> spell_;
  long rejections_ = 0;
};

World world;

// --------------------------------------------------------- automation

// A member of the object model; every call first serves the channel.
class ModelObject : public kesta::automation::Object {
 public:
  using Object::Object;

 protected:
  void before_call(const wchar_t* member) override { world.serve_channel(member); }

  static HRESULT give(VARIANT* result, IDispatch* object) {
    kesta::automation::put_object(result, object);
    return S_OK;
  }
};

constexpr DISPID kNewEnum = DISPID_NEWENUM;

// An automation collection over a list read when it is asked: Count, Item
// (also as the default member) and _NewEnum, which Wine's JScript asks for
// as a method call and others as a property.
template <class Item, class Make>
class Collection : public ModelObject {
 public:
  enum Id : DISPID { kItem = DISPID_VALUE, kCount = 1 };

  Collection(std::wstring name, std::vector<Item> items, Make make)
      : ModelObject({{L"Item", kItem}, {L"Count", kCount}, {L"_NewEnum", kNewEnum}}),
        name_(std::move(name)),
        items_(std::move(items)),
        make_(make) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kCount:
        kesta::automation::put_integer(result, long(items_.size()));
        return S_OK;
      case kItem: {
        long index = arguments.integer(0);
        if (index < 1 || index > long(items_.size())) out_of_range(name_ + L".Item", index, long(items_.size()));
        return give(result, make_(items_[index - 1]));
      }
      case kNewEnum: {
        std::vector<VARIANT> objects(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) kesta::automation::put_object(&objects[i], make_(items_[i]));
        kesta::automation::put_enumeration(result, std::move(objects));
        return S_OK;
      }
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::wstring name_;
  std::vector<Item> items_;
  Make make_;
};

template <class Item, class Make>
IDispatch* collection(std::wstring name, std::vector<Item> items, Make make) {
  return new Collection<Item, Make>(std::move(name), std::move(items), make);
}

// An object with properties only, each answered by a function.
class Properties : public ModelObject {
 public:
  using Getter = std::function<void(VARIANT*)>;

  Properties(std::initializer_list<kesta::automation::Member> members, std::vector<Getter> getters)
      : ModelObject(members), getters_(std::move(getters)) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments&, VARIANT* result) override {
    if (access == Access::Put || id < 1 || id > DISPID(getters_.size())) return DISP_E_MEMBERNOTFOUND;
    getters_[id - 1](result);
    return S_OK;
  }

 private:
  std::vector<Getter> getters_;
};

IDispatch* text_frame(const Shape& shape) {
  std::wstring text = *shape.text;
  return new Properties({{L"HasText", 1}, {L"TextRange", 2}},
                        {[text](VARIANT* r) { kesta::automation::put_integer(r, text.empty() ? kMsoFalse : kMsoTrue); },
                         [text](VARIANT* r) {
                           kesta::automation::put_object(r, new Properties({{L"Text", 1}}, {[text](VARIANT* t) {
                                                                             kesta::automation::put_text(t, text);
                                                                           }}));
                         }});
}

class ShapeObject : public ModelObject {
 public:
  enum Id : DISPID { kType = 1, kPlaceholderFormat, kHasTextFrame, kTextFrame };

  explicit ShapeObject(Shape shape)
      : ModelObject({{L"Type", kType},
                     {L"PlaceholderFormat", kPlaceholderFormat},
                     {L"HasTextFrame", kHasTextFrame},
                     {L"TextFrame", kTextFrame}}),
        shape_(std::move(shape)) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments&, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kType:
        kesta::automation::put_integer(result, shape_.type);
        return S_OK;
      case kPlaceholderFormat: {
        if (shape_.type != kMsoPlaceholder) {
          refuse(L"Shape.PlaceholderFormat : Invalid request.  This shape is not a placeholder.");
        }
        long kind = shape_.placeholder;
        return give(result,
                    new Properties({{L"Type", 1}}, {[kind](VARIANT* r) { kesta::automation::put_integer(r, kind); }}));
      }
      case kHasTextFrame:
        kesta::automation::put_integer(result, shape_.text ? kMsoTrue : kMsoFalse);
        return S_OK;
      case kTextFrame:
        if (!shape_.text) refuse(L"Shape.TextFrame : Invalid request.  This shape does not have a text frame.");
        return give(result, text_frame(shape_));
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  Shape shape_;
};

IDispatch* shapes(const std::vector<Shape>& list) {
  return collection(L"Shapes", list, [](const Shape& shape) -> IDispatch* { return new ShapeObject(shape); });
}

IDispatch* slide_object(const Slide& slide) {
  Slide copy = slide;
  return new Properties({{L"Shapes", 1}, {L"NotesPage", 2}},
                        {[copy](VARIANT* r) { kesta::automation::put_object(r, shapes(copy.shapes)); },
                         [copy](VARIANT* r) {
                           std::vector<Shape> notes = copy.notes;
                           kesta::automation::put_object(
                               r, new Properties({{L"Shapes", 1}}, {[notes](VARIANT* n) {
                                                   kesta::automation::put_object(n, shapes(notes));
                                                 }}));
                         }});
}

class ViewObject : public ModelObject {
 public:
  enum Id : DISPID { kPosition = 1, kState, kGotoSlide, kFirst, kLast, kPrevious, kNext, kExit };

  explicit ViewObject(std::shared_ptr<Show> show)
      : ModelObject({{L"CurrentShowPosition", kPosition},
                     {L"State", kState},
                     {L"GotoSlide", kGotoSlide},
                     {L"First", kFirst},
                     {L"Last", kLast},
                     {L"Previous", kPrevious},
                     {L"Next", kNext},
                     {L"Exit", kExit}}),
        show_(std::move(show)) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    long count = long(show_->presentation->slides.size());
    if (id == kState && access == Access::Put) {
      long state = arguments.integer(0);
      world.act("View.State = " + literal(arguments.assigned()));
      show_->state = state;
      world.publish();
      return S_OK;
    }
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kPosition:
        kesta::automation::put_integer(result, show_->position);
        return S_OK;
      case kState:
        kesta::automation::put_integer(result, show_->state);
        return S_OK;
      case kGotoSlide: {
        long index = arguments.integer(0);
        world.act("View.GotoSlide(" + std::to_string(index) + ")");
        if (index < 1 || index > count) out_of_range(L"SlideShowView.GotoSlide", index, count);
        move_to(index);
        return S_OK;
      }
      case kFirst:
        world.act("View.First()");
        move_to(1);
        return S_OK;
      case kLast:
        world.act("View.Last()");
        move_to(count);
        return S_OK;
      case kPrevious:
        world.act("View.Previous()");
        move_to(std::max(1L, show_->position - 1));
        return S_OK;
      case kNext:
        world.act("View.Next()");
        if (show_->position >= count) {
          world.end_show(show_);
          world.publish();
        } else {
          move_to(show_->position + 1);
        }
        return S_OK;
      case kExit:
        world.act("View.Exit()");
        world.end_show(show_);
        world.publish();
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  void move_to(long position) {
    show_->position = position;
    show_->state = kSlideShowRunning;
    world.publish();
  }

  std::shared_ptr<Show> show_;
};

IDispatch* show_window(const std::shared_ptr<Show>& show) {
  return new Properties({{L"View", 1}},
                        {[show](VARIANT* r) { kesta::automation::put_object(r, new ViewObject(show)); }});
}

class SettingsObject : public ModelObject {
 public:
  enum Id : DISPID { kStartingSlide = 1, kEndingSlide, kRun };

  explicit SettingsObject(std::shared_ptr<Presentation> presentation)
      : ModelObject({{L"StartingSlide", kStartingSlide}, {L"EndingSlide", kEndingSlide}, {L"Run", kRun}}),
        presentation_(std::move(presentation)) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    if (access == Access::Put && (id == kStartingSlide || id == kEndingSlide)) {
      long value = arguments.integer(0);
      bool starting = id == kStartingSlide;
      world.act(std::string(starting ? "SlideShowSettings.StartingSlide = " : "SlideShowSettings.EndingSlide = ") +
                literal(arguments.assigned()));
      (starting ? presentation_->starting_slide : presentation_->ending_slide) = value;
      world.publish();
      return S_OK;
    }
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kStartingSlide:
        kesta::automation::put_integer(result, presentation_->starting_slide);
        return S_OK;
      case kEndingSlide:
        kesta::automation::put_integer(result, presentation_->ending_slide);
        return S_OK;
      case kRun: {
        world.act("SlideShowSettings.Run()");
        auto show = std::make_shared<Show>(Show{presentation_, presentation_->starting_slide});
        std::erase_if(world.shows, [&](const auto& other) { return other->presentation == presentation_; });
        world.shows.insert(world.shows.begin(), show);
        world.publish();
        return give(result, show_window(show));
      }
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::shared_ptr<Presentation> presentation_;
};

class PresentationObject : public ModelObject {
 public:
  enum Id : DISPID { kSlides = 1, kSlideShowSettings, kClose };

  explicit PresentationObject(std::shared_ptr<Presentation> presentation)
      : ModelObject({{L"Slides", kSlides}, {L"SlideShowSettings", kSlideShowSettings}, {L"Close", kClose}}),
        presentation_(std::move(presentation)) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments&, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kSlides:
        return give(result, collection(L"Slides", presentation_->slides, slide_object));
      case kSlideShowSettings:
        return give(result, new SettingsObject(presentation_));
      case kClose:
        world.act("Presentation.Close()");
        world.close(presentation_);
        world.publish();
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::shared_ptr<Presentation> presentation_;
};

IDispatch* presentation_object(const std::shared_ptr<Presentation>& presentation) {
  return new PresentationObject(presentation);
}

IDispatch* active_window(const std::shared_ptr<Presentation>& presentation) {
  auto selection = [presentation](VARIANT* r) {
    kesta::automation::put_object(r, new Properties({{L"SlideRange", 1}}, {[presentation](VARIANT* s) {
      if (!presentation->selected) {
        refuse(L"Selection (unknown member) : Invalid request.  Nothing appropriate is currently selected.");
      }
      long index = *presentation->selected;
      kesta::automation::put_object(
          s, new Properties({{L"SlideIndex", 1}}, {[index](VARIANT* i) { kesta::automation::put_integer(i, index); }}));
    }}));
  };
  return new Properties({{L"Selection", 1}}, {selection});
}

class PresentationsObject : public ModelObject {
 public:
  enum Id : DISPID { kItem = DISPID_VALUE, kCount = 1, kOpen };

  PresentationsObject()
      : ModelObject({{L"Item", kItem}, {L"Count", kCount}, {L"Open", kOpen}, {L"_NewEnum", kNewEnum}}) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    if (id == kOpen) {
      std::wstring path = arguments.text(0);
      world.act("Presentations.Open(" + literal(arguments.at(0)) + ")");
      std::optional<json> deck = read_json(path);
      std::shared_ptr<Presentation> opened;
      if (deck) {
        try {
          opened = presentation_from(*deck, path);
        } catch (const std::exception&) {
        }
      }
      if (!opened) refuse(L"Presentations.Open : PowerPoint could not open the file.");
      world.presentations.insert(world.presentations.begin(), opened);
      world.publish();
      return give(result, presentation_object(opened));
    }
    IDispatch* listed = collection(L"Presentations", world.presentations, presentation_object);
    HRESULT outcome = listed->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                     arguments.params(), result, nullptr, nullptr);
    listed->Release();
    return outcome;
  }
};

// The window of a deck in Protected View. Edit is Enable Editing.
class ProtectedViewWindowObject : public ModelObject {
 public:
  enum Id : DISPID { kPresentation = 1, kEdit };

  explicit ProtectedViewWindowObject(std::shared_ptr<Presentation> presentation)
      : ModelObject({{L"Presentation", kPresentation}, {L"Edit", kEdit}}), presentation_(std::move(presentation)) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments&, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kPresentation:
        return give(result, presentation_object(presentation_));
      case kEdit:
        world.act("ProtectedViewWindow.Edit()");
        world.enable_editing(presentation_);
        return give(result, presentation_object(presentation_));
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  std::shared_ptr<Presentation> presentation_;
};

IDispatch* protected_view_window(const std::shared_ptr<Presentation>& presentation) {
  return new ProtectedViewWindowObject(presentation);
}

class ApplicationObject : public ModelObject {
 public:
  enum Id : DISPID {
    kActivePresentation = 1,
    kActiveWindow,
    kPresentations,
    kSlideShowWindows,
    kProtectedViewWindows,
    kVisible,
    kQuit,
  };

  ApplicationObject()
      : ModelObject({{L"ActivePresentation", kActivePresentation},
                     {L"ActiveWindow", kActiveWindow},
                     {L"Presentations", kPresentations},
                     {L"SlideShowWindows", kSlideShowWindows},
                     {L"ProtectedViewWindows", kProtectedViewWindows},
                     {L"Visible", kVisible},
                     {L"Quit", kQuit}}) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    if (id == kVisible && access == Access::Put) {
      long shown = arguments.integer(0);
      world.act("Application.Visible = " + literal(arguments.assigned()));
      world.visible = shown != 0;
      world.publish();
      return S_OK;
    }
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kActivePresentation: {
        auto windowed = world.windowed();
        if (windowed.empty()) {
          refuse(L"Application (unknown member) : Invalid request.  There is no active presentation.");
        }
        return give(result, presentation_object(windowed.front()));
      }
      case kActiveWindow: {
        auto windowed = world.windowed();
        if (windowed.empty()) {
          refuse(L"Application (unknown member) : Invalid request.  There is no currently active document window.");
        }
        return give(result, active_window(windowed.front()));
      }
      case kPresentations:
        return give(result, new PresentationsObject());
      case kSlideShowWindows:
        return give(result, collection(L"SlideShowWindows", world.shows, show_window));
      case kProtectedViewWindows:
        return give(result, collection(L"ProtectedViewWindows", world.protected_view, protected_view_window));
      case kVisible:
        kesta::automation::put_integer(result, world.visible ? kMsoTrue : kMsoFalse);
        return S_OK;
      case kQuit:
        world.act("Application.Quit()");
        // The answer goes out first; then the process ends, as PowerPoint's
        // does, so that COM never hands out an application that has quit.
        world.quitting = true;
        PostQuitMessage(0);
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
};

// PowerPoint runs once: every client gets the same application.
class Factory : public kesta::automation::Counted<IClassFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    if (world.quitting) return CO_E_SERVER_STOPPING;
    if (FAILED(world.bind_refusal)) return world.bind_refusal;
    return application_->QueryInterface(iid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

  ~Factory() override { application_->Release(); }

 private:
  IDispatch* application_ = new ApplicationObject();
};

// Turns calls on the object model away while a spell lasts, as PowerPoint's
// filter does while it is busy. Wine's COM passes SERVERCALL_REJECTED on to
// the caller as RPC_E_CALL_REJECTED; SERVERCALL_RETRYLATER it lets through.
class MessageFilter : public kesta::automation::Counted<IMessageFilter> {
 public:
  DWORD STDMETHODCALLTYPE HandleInComingCall(DWORD, HTASK, DWORD, LPINTERFACEINFO call) override {
    bool model = call && IsEqualIID(call->iid, IID_IDispatch);
    return model && world.busy() ? SERVERCALL_REJECTED : SERVERCALL_ISHANDLED;
  }
  DWORD STDMETHODCALLTYPE RetryRejectedCall(HTASK, DWORD, DWORD) override { return DWORD(-1); }
  DWORD STDMETHODCALLTYPE MessagePending(HTASK, DWORD, DWORD) override { return PENDINGMSG_WAITDEFPROCESS; }
};

struct Options {
  std::wstring channel;
  std::wstring deck;
};

Options parse_options() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  Options options;
  for (int i = 1; i < count; ++i) {
    std::wstring word = words[i];
    if (word.size() > 9 && kesta::automation::same_name(word.substr(0, 9).c_str(), L"/channel:")) {
      options.channel = word.substr(9);
    } else if (!word.starts_with(L"-") && !word.starts_with(L"/")) {
      options.deck = word;
    }
  }
  LocalFree(words);
  return options;
}

}  // namespace

int main() {
  Options options = parse_options();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (!options.deck.empty()) {
    std::optional<json> deck = read_json(options.deck);
    if (!deck) return 1;
    world.presentations.push_back(presentation_from(*deck, options.deck));
  }
  world.open_channel(options.channel);
  IMessageFilter* filter = new MessageFilter();
  CoRegisterMessageFilter(filter, nullptr);

  auto* factory = new Factory();
  DWORD registration = 0;
  if (FAILED(CoRegisterClassObject(kApplicationClass, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                   &registration))) {
    return 1;
  }
  world.publish();

  world.run();
  CoRevokeClassObject(registration);
  // CoUninitialize alone would leave the process running, unregistered.
  ExitProcess(0);
}
