// A console script host for the tests under Wine, in place of the Windows
// Script Host's cscript.exe: Wine's own cscript has no WScript.StdIn or
// StdOut, which the PowerPoint connector engine reads and writes.
//
//   cscript.exe [host options] script [script arguments]
//
// Host options begin with one or two slashes before the script, with two
// after it, in any case: /E:engine (by default the script's extension
// chooses: .js JScript, .vbs VBScript), /NoLogo, /Logo. The script runs in the
// system's script engine through IActiveScript, with the object WScript:
// StdIn (AtEndOfStream, ReadLine, Read), StdOut and StdErr (Write,
// WriteLine), Echo, Quit, Sleep, CreateObject, Arguments, ScriptName and
// ScriptFullName. Text crosses the standard streams in the console's code
// page, as under cscript. A script error is reported on standard error as
// cscript reports it, "file(line, column) source: text", and the exit status
// is then 1. CreateObject fails as the Windows Script Host's does: with the
// text 'Could not create object named "NAME".' and the creation's own
// HRESULT as the error's number.
//
// Like the Windows Script Host, it runs nothing when an administrator has
// disabled it: value Enabled = 0 under Software\Microsoft\Windows Script
// Host\Settings in HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER. It then writes
// the host's refusal on standard error, or on standard output when
// KESTA_SCRIPT_HOST_REFUSES_ON is "stdout" (which stream Windows' own host
// uses is not known here, so the tests try both), and ends with status 1.

#include "automation.hpp"

#include <activscp.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using kesta::automation::Access;
using kesta::automation::Arguments;
using kesta::automation::Counted;
using kesta::automation::Raised;

// The errors of the host's own objects, with the numbers and texts the
// Windows Script Host gives them.
constexpr HRESULT kSubscriptOutOfRange = HRESULT(0x800A0009);
constexpr HRESULT kBadFileMode = HRESULT(0x800A0036);
constexpr HRESULT kInputPastEnd = HRESULT(0x800A003E);

[[noreturn]] void raise(HRESULT code, const wchar_t* text) { throw Raised{code, text, L""}; }

UINT input_code_page() {
  UINT page = GetConsoleCP();
  return page ? page : GetOEMCP();
}

UINT output_code_page() {
  UINT page = GetConsoleOutputCP();
  return page ? page : GetOEMCP();
}

std::string to_code_page(const std::wstring& text, UINT page) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(page, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(size, '\0');
  WideCharToMultiByte(page, 0, text.data(), int(text.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// Decodes `bytes` if they are whole characters of the code page.
bool decode(const std::string& bytes, UINT page, std::wstring& text) {
  int size = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), nullptr, 0);
  if (size <= 0) return false;
  std::wstring decoded(size, L'\0');
  MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, bytes.data(), int(bytes.size()), decoded.data(), size);
  text += decoded;
  return true;
}

std::wstring decode_all(const std::string& bytes, UINT page) {
  std::wstring text;
  if (bytes.empty()) return text;
  int size = MultiByteToWideChar(page, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  text.resize(size);
  MultiByteToWideChar(page, 0, bytes.data(), int(bytes.size()), text.data(), size);
  return text;
}

void write_all(HANDLE handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data() + done, DWORD(bytes.size() - done), &written, nullptr) || written == 0) return;
    done += written;
  }
}

void write_text(HANDLE handle, const std::wstring& text) { write_all(handle, to_code_page(text, output_code_page())); }

constexpr const wchar_t* kSettings = L"Software\\Microsoft\\Windows Script Host\\Settings";

// Whether `root`'s Settings hold Enabled = 0, as a number or as text.
bool disabled_in(HKEY root) {
  DWORD number = 1;
  DWORD size = sizeof number;
  if (RegGetValueW(root, kSettings, L"Enabled", RRF_RT_REG_DWORD, nullptr, &number, &size) == ERROR_SUCCESS) {
    return number == 0;
  }
  wchar_t text[16] = {};
  size = sizeof text;
  if (RegGetValueW(root, kSettings, L"Enabled", RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS) {
    return std::wstring(text) == L"0";
  }
  return false;
}

// Writes the Windows Script Host's refusal to run a script and ends, if an
// administrator has disabled it for the machine or for this user.
void refuse_if_disabled() {
  if (!disabled_in(HKEY_LOCAL_MACHINE) && !disabled_in(HKEY_CURRENT_USER)) return;
  wchar_t stream[16] = {};
  GetEnvironmentVariableW(L"KESTA_SCRIPT_HOST_REFUSES_ON", stream, 16);
  DWORD handle = std::wstring(stream) == L"stdout" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  write_text(GetStdHandle(handle),
             L"Windows Script Host access is disabled on this machine. Contact your administrator for details.\r\n");
  ExitProcess(1);
}

// One of the standard streams as a TextStream. Writes go out at once: the
// reader on the other end of a pipe waits for each line.
class TextStream : public kesta::automation::Object {
 public:
  enum Id : DISPID { kAtEndOfStream = 1, kReadLine, kRead, kWrite, kWriteLine };

  TextStream(HANDLE handle, bool readable)
      : Object({{L"AtEndOfStream", kAtEndOfStream},
                {L"ReadLine", kReadLine},
                {L"Read", kRead},
                {L"Write", kWrite},
                {L"WriteLine", kWriteLine}}),
        handle_(handle),
        readable_(readable) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kAtEndOfStream:
        need_reading();
        kesta::automation::put_boolean(result, at_end());
        return S_OK;
      case kReadLine:
        need_reading();
        kesta::automation::put_text(result, read_line());
        return S_OK;
      case kRead:
        need_reading();
        kesta::automation::put_text(result, read_characters(arguments.integer(0)));
        return S_OK;
      case kWrite:
        need_writing();
        write_text(handle_, arguments.text(0));
        return S_OK;
      case kWriteLine:
        need_writing();
        write_text(handle_, (arguments.has(0) ? arguments.text(0) : std::wstring()) + L"\r\n");
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  void need_reading() const {
    if (!readable_) raise(kBadFileMode, L"Bad file mode");
  }
  void need_writing() const {
    if (readable_) raise(kBadFileMode, L"Bad file mode");
  }

  // Waits for the next byte or the end of the input.
  bool at_end() {
    if (next_ < buffer_.size()) return false;
    buffer_.resize(4096);
    next_ = 0;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer_.data(), DWORD(buffer_.size()), &got, nullptr)) got = 0;
    buffer_.resize(got);
    return got == 0;
  }

  char take() {
    if (at_end()) raise(kInputPastEnd, L"Input past end of file");
    return buffer_[next_++];
  }

  // Up to the line feed, which is dropped with a carriage return before it.
  std::wstring read_line() {
    std::string line;
    for (char byte = take(); byte != '\n'; byte = at_end() ? '\n' : take()) line += byte;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return decode_all(line, input_code_page());
  }

  std::wstring read_characters(long count) {
    std::wstring text;
    std::string pending;
    while (long(text.size()) < count) {
      pending += take();
      if (decode(pending, input_code_page(), text)) pending.clear();
    }
    return text;
  }

  HANDLE handle_;
  bool readable_;
  std::string buffer_;
  std::size_t next_ = 0;
};

// WScript.Arguments: the script's own arguments.
class ArgumentList : public kesta::automation::Object {
 public:
  enum Id : DISPID { kItem = DISPID_VALUE, kCount = 1, kLength, kNewEnum = DISPID_NEWENUM };

  explicit ArgumentList(std::vector<std::wstring> items)
      : Object({{L"Item", kItem}, {L"Count", kCount}, {L"length", kLength}, {L"_NewEnum", kNewEnum}}),
        items_(std::move(items)) {}

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kItem: {
        long index = arguments.integer(0);
        if (index < 0 || index >= long(items_.size())) raise(kSubscriptOutOfRange, L"Subscript out of range");
        kesta::automation::put_text(result, items_[index]);
        return S_OK;
      }
      case kCount:
      case kLength:
        kesta::automation::put_integer(result, long(items_.size()));
        return S_OK;
      case kNewEnum:
        enumeration(result);
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  void enumeration(VARIANT* result) {
    std::vector<VARIANT> texts(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) kesta::automation::put_text(&texts[i], items_[i]);
    kesta::automation::put_enumeration(result, std::move(texts));
  }

  std::vector<std::wstring> items_;
};

struct Script {
  std::wstring full_name;
  std::wstring name;
  std::vector<std::wstring> arguments;
};

// WScript.CreateObject(name): the automation object, or the host's error
// with the creation's HRESULT.
void create_object(const std::wstring& name, VARIANT* result) {
  CLSID object_class;
  IDispatch* object = nullptr;
  HRESULT created = CLSIDFromProgID(name.c_str(), &object_class);
  if (SUCCEEDED(created)) {
    created = CoCreateInstance(object_class, nullptr, CLSCTX_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
  }
  if (FAILED(created)) raise(created, (L"Could not create object named \"" + name + L"\".").c_str());
  kesta::automation::put_object(result, object);
}

class WScriptObject : public kesta::automation::Object {
 public:
  enum Id : DISPID {
    kEcho = 1,
    kQuit,
    kSleep,
    kCreateObject,
    kStdIn,
    kStdOut,
    kStdErr,
    kArguments,
    kScriptName,
    kScriptFullName,
  };

  explicit WScriptObject(const Script& script)
      : Object({{L"Echo", kEcho},
                {L"Quit", kQuit},
                {L"Sleep", kSleep},
                {L"CreateObject", kCreateObject},
                {L"StdIn", kStdIn},
                {L"StdOut", kStdOut},
                {L"StdErr", kStdErr},
                {L"Arguments", kArguments},
                {L"ScriptName", kScriptName},
                {L"ScriptFullName", kScriptFullName}}),
        script_(script),
        input_(new TextStream(GetStdHandle(STD_INPUT_HANDLE), true)),
        output_(new TextStream(GetStdHandle(STD_OUTPUT_HANDLE), false)),
        error_(new TextStream(GetStdHandle(STD_ERROR_HANDLE), false)),
        arguments_(new ArgumentList(script.arguments)) {}

  ~WScriptObject() override {
    for (IDispatch* object : {input_, output_, error_, arguments_}) object->Release();
  }

 protected:
  HRESULT invoke(DISPID id, Access access, const Arguments& arguments, VARIANT* result) override {
    if (access == Access::Put) return DISP_E_MEMBERNOTFOUND;
    switch (id) {
      case kEcho:
        echo(arguments);
        return S_OK;
      case kQuit:
        // The script ends here; everything written has gone out already.
        ExitProcess(arguments.has(0) ? UINT(arguments.integer(0)) : 0);
      case kSleep:
        Sleep(DWORD(arguments.integer(0)));
        return S_OK;
      case kCreateObject:
        create_object(arguments.text(0), result);
        return S_OK;
      case kStdIn:
        return give(input_, result);
      case kStdOut:
        return give(output_, result);
      case kStdErr:
        return give(error_, result);
      case kArguments:
        return give(arguments_, result);
      case kScriptName:
        kesta::automation::put_text(result, script_.name);
        return S_OK;
      case kScriptFullName:
        kesta::automation::put_text(result, script_.full_name);
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }

 private:
  static HRESULT give(IDispatch* object, VARIANT* result) {
    object->AddRef();
    kesta::automation::put_object(result, object);
    return S_OK;
  }

  void echo(const Arguments& arguments) {
    std::wstring line;
    for (UINT i = 0; i < arguments.count(); ++i) {
      if (i > 0) line += L' ';
      line += arguments.text(i);
    }
    write_text(GetStdHandle(STD_OUTPUT_HANDLE), line + L"\r\n");
  }

  const Script& script_;
  IDispatch* input_;
  IDispatch* output_;
  IDispatch* error_;
  IDispatch* arguments_;
};

// The engine's site: hands out WScript and reports script errors.
class Site : public Counted<IActiveScriptSite> {
 public:
  Site(const Script& script, IDispatch* wscript) : script_(script), wscript_(wscript) {}

  bool failed() const { return failed_; }

  HRESULT STDMETHODCALLTYPE GetLCID(LCID* lcid) override {
    *lcid = GetUserDefaultLCID();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** type) override {
    if (type) *type = nullptr;
    if (item) *item = nullptr;
    if (!kesta::automation::same_name(name, L"WScript")) return TYPE_E_ELEMENTNOTFOUND;
    if (!(mask & SCRIPTINFO_IUNKNOWN)) return E_NOTIMPL;
    wscript_->AddRef();
    *item = wscript_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocVersionString(BSTR* version) override {
    *version = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnStateChange(SCRIPTSTATE) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnEnterScript() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnLeaveScript() override { return S_OK; }

  HRESULT STDMETHODCALLTYPE OnScriptError(IActiveScriptError* error) override {
    failed_ = true;
    EXCEPINFO exception{};
    error->GetExceptionInfo(&exception);
    if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
    DWORD context = 0;
    ULONG line = 0;
    LONG column = 0;
    error->GetSourcePosition(&context, &line, &column);
    std::wstring source = exception.bstrSource ? exception.bstrSource : L"";
    std::wstring text = exception.bstrDescription ? exception.bstrDescription : L"";
    if (source.empty()) source = L"Script error";
    if (text.empty()) {
      wchar_t code[16];
      std::swprintf(code, 16, L"%08lX", static_cast<unsigned long>(exception.scode));
      text = std::wstring(L"Error 0x") + code;
    }
    write_text(GetStdHandle(STD_ERROR_HANDLE), script_.full_name + L"(" + std::to_wstring(line + 1) + L", " +
                                                   std::to_wstring(column + 1) + L") " + source + L": " + text +
                                                   L"\r\n");
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return S_OK;
  }

 private:
  const Script& script_;
  IDispatch* wscript_;
  bool failed_ = false;
};

[[noreturn]] void input_error(const std::wstring& text) {
  write_text(GetStdHandle(STD_ERROR_HANDLE), L"Input Error: " + text + L"\r\n");
  ExitProcess(1);
}

struct CommandLine {
  std::wstring engine;  // empty: chosen by the extension
  bool logo = true;
  std::wstring path;
  std::vector<std::wstring> arguments;
};

// Takes `option` (without its slashes) if it is a host option.
void take_option(CommandLine& line, const std::wstring& written, const std::wstring& option) {
  if (option.size() > 2 && (option[0] == L'e' || option[0] == L'E') && option[1] == L':') {
    line.engine = option.substr(2);
  } else if (kesta::automation::same_name(option.c_str(), L"nologo")) {
    line.logo = false;
  } else if (kesta::automation::same_name(option.c_str(), L"logo")) {
    line.logo = true;
  } else {
    input_error(L"Unknown option \"" + written + L"\" specified.");
  }
}

CommandLine parse_command_line() {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  CommandLine line;
  bool script_seen = false;
  for (int i = 1; i < count; ++i) {
    std::wstring word = words[i];
    if (word.starts_with(L"//")) {
      take_option(line, word, word.substr(2));
    } else if (!script_seen && word.starts_with(L"/")) {
      take_option(line, word, word.substr(1));
    } else if (!script_seen) {
      line.path = word;
      script_seen = true;
    } else {
      line.arguments.push_back(word);
    }
  }
  LocalFree(words);
  return line;
}

std::wstring full_path(const std::wstring& path) {
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  full.resize(length);
  return full;
}

// The script's text: UTF-16 with its byte-order mark, else the ANSI code page.
std::wstring read_script(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) input_error(L"Can not find script file \"" + path + L"\".");
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(file);
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  }
  return decode_all(bytes, CP_ACP);
}

std::wstring engine_for(const CommandLine& line) {
  if (!line.engine.empty()) return line.engine;
  std::size_t dot = line.path.find_last_of(L'.');
  std::wstring extension = dot == std::wstring::npos ? L"" : line.path.substr(dot);
  if (kesta::automation::same_name(extension.c_str(), L".js")) return L"JScript";
  if (kesta::automation::same_name(extension.c_str(), L".vbs")) return L"VBScript";
  input_error(L"There is no script engine for file extension \"" + extension + L"\".");
}

int run(const CommandLine& line) {
  if (line.logo) write_text(GetStdHandle(STD_OUTPUT_HANDLE), L"Kesta test script host\r\n\r\n");
  if (line.path.empty()) input_error(L"No script file specified.");
  Script script;
  script.full_name = full_path(line.path);
  script.name = script.full_name.substr(script.full_name.find_last_of(L"\\/") + 1);
  script.arguments = line.arguments;
  std::wstring code = read_script(script.full_name);

  std::wstring engine_name = engine_for(line);
  CLSID engine_class;
  if (FAILED(CLSIDFromProgID(engine_name.c_str(), &engine_class))) {
    input_error(L"Could not find script engine \"" + engine_name + L"\".");
  }
  IActiveScript* engine = nullptr;
  if (FAILED(CoCreateInstance(engine_class, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IActiveScript),
                              reinterpret_cast<void**>(&engine)))) {
    input_error(L"Could not find script engine \"" + engine_name + L"\".");
  }
  IActiveScriptParse* parser = nullptr;
  engine->QueryInterface(__uuidof(IActiveScriptParse), reinterpret_cast<void**>(&parser));
  auto* wscript = new WScriptObject(script);
  auto* site = new Site(script, wscript);
  engine->SetScriptSite(site);
  parser->InitNew();
  engine->AddNamedItem(L"WScript", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_NOCODE);
  engine->SetScriptState(SCRIPTSTATE_STARTED);
  EXCEPINFO exception{};
  HRESULT parsed = parser->ParseScriptText(code.c_str(), nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISVISIBLE,
                                           nullptr, &exception);
  bool failed = site->failed() || FAILED(parsed);
  if (FAILED(parsed) && !site->failed()) {
    write_text(GetStdHandle(STD_ERROR_HANDLE),
               script.full_name + L" Script error: " +
                   (exception.bstrDescription ? exception.bstrDescription : L"the engine refused the script") +
                   L"\r\n");
  }
  engine->Close();
  parser->Release();
  engine->Release();
  site->Release();
  wscript->Release();
  return failed ? 1 : 0;
}

// Wine starts its desktop process for the first program that needs a window
// (as this one does for COM) and hands it that program's standard error. A
// connector's standard error is the pipe of its output, which would then stay
// open as long as the desktop runs: so the desktop gets none.
void start_desktop_without_standard_error() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  GetDesktopWindow();
  SetStdHandle(STD_ERROR_HANDLE, error);
}

}  // namespace

int main() {
  CommandLine line = parse_command_line();
  refuse_if_disabled();
  start_desktop_without_standard_error();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = run(line);
  CoUninitialize();
  return status;
}
