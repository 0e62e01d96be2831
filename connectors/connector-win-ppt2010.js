// Kesta Slide Controller: PowerPoint connector engine for the Windows Script Host.
//
// connector-win-ppt2010.bat runs this file with
//   cscript.exe /E:JScript /NoLogo connector-win-ppt2010.js
// It reads one request per line from standard input, a bare command such as
// "NEXT" or "GOTO 12" or the same wrapped as {"command":"NEXT"}, and writes
// exactly one JSON answer line (ended by a single LF) per request to standard
// output. An empty request, "EXIT" or the end of the input ends it without an
// answer. Nothing is cached: every request looks PowerPoint up afresh, so the
// engine follows whatever the user does in PowerPoint in the meantime.
//
// PowerPoint turns calls away while it is busy (a dialog is open, a file is
// loading, a show is starting). A COM client would retry them through a
// message filter, which a script cannot register, so every call made to
// PowerPoint goes through patiently() below: a call turned away has not run,
// and it is made again after a short pause, for up to BUSY_WAIT per request.
//
// JScript is ECMAScript 3. There is no JSON object and none of the ES5
// helpers (Array.prototype.forEach/map/indexOf, String.prototype.trim, ...),
// and its String.prototype.split drops empty fields when splitting at a
// regular expression. Hence the plain loops, charAt/charCodeAt, String.match
// and the hand-written JSON below. tests/scripts/windows_connector_test.js
// runs this file unchanged in a sandbox that offers only ES3 built-ins.

var MSO_PLACEHOLDER = 14;           // Shape.Type of a placeholder
var PP_PLACEHOLDER_TITLE = 1;       // PlaceholderFormat.Type of a title
var PP_PLACEHOLDER_CENTER_TITLE = 3;
var PP_SLIDE_SHOW_BLACK_SCREEN = 3; // SlideShowView.State

// The two answers of a server whose message filter turns a call away, as
// HRESULTs read unsigned.
var RPC_E_CALL_REJECTED = 0x80010001;
var RPC_E_SERVERCALL_RETRYLATER = 0x8001010A;

// Why a running PowerPoint could not be bound, as HRESULTs read unsigned,
// with what the user can do about it. A broken registration of Office
// (class not registered, element not found) is mended by a repair; the two
// others are what COM answers a client that runs at another level than the
// server (one as administrator, the other not).
var BIND_HINTS = [
  { code: 0x80040154, hint: "repairing Office may help" },
  { code: 0x80070490, hint: "repairing Office may help" },
  { code: 0x800401E3, hint: "run PowerPoint and the controller at the same level (both as administrator, or neither)" },
  { code: 0x80080005, hint: "run PowerPoint and the controller at the same level (both as administrator, or neither)" }
];

var PROTECTED_VIEW = "The presentation is open in Protected View: choose Enable Editing in PowerPoint, then try again";

// Milliseconds. The whole request, waits included, stays well inside the
// program's 15 s deadline for an answer, so the user hears why it failed.
var BUSY_PAUSE = 150;
var BUSY_WAIT = busyWait(5000);

// White space as ECMAScript defines it, spelled out because the \s of
// JScript knows only the ASCII characters; this way every engine agrees.
var WHITE_SPACE_RUN = /[\x09-\x0D\x20\xA0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF]+/g;
var WORD = /[^\x09-\x0D\x20\xA0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000\uFEFF]+/g;

// The request exactly as the program writes it, with no blank outside the
// value; anything else is taken as a bare command.
var WRAPPED_REQUEST = /^\{"command":"(.+?)"\}$/;

var OK_ANSWER = "{ \"response\": \"OK\" }";

// A refusal of the engine's own, carrying the text the user sees.
function Refusal(text) {
  this.message = text;
}

function need(thing, text) {
  if (thing === null) {
    throw new Refusal(text);
  }
}

// KESTA_POWERPOINT_BUSY_WAIT, in seconds, lets the tests outlast the wait
// without sitting through all of it; nothing else sets it.
function busyWait(fallback) {
  var name = "%KESTA_POWERPOINT_BUSY_WAIT%";
  var text;
  try {
    text = new ActiveXObject("WScript.Shell").ExpandEnvironmentStrings(name);
  } catch (shellError) {
    return fallback;
  }
  // Wine's script host hands the value back with its terminating NUL.
  text = String(text).replace(/\u0000/g, "");
  if (text === name || !/^[0-9]+(\.[0-9]+)?$/.test(text)) {
    return fallback;
  }
  var milliseconds = Math.round(Number(text) * 1000);
  return milliseconds > 0 ? milliseconds : fallback;
}

// ---------------------------------------------------------------- answers
//
// Answers have one blank inside each brace and bracket and after each colon
// and comma. An empty list keeps both inner blanks: "[  ]".

function hex4(code) {
  var digits = code.toString(16).toUpperCase();
  while (digits.length < 4) {
    digits = "0" + digits;
  }
  return "\\u" + digits;
}

// A JSON string holding only printable ASCII: everything else is written as
// \uXXXX, so the answer is valid UTF-8 whatever the console code page. A lone
// half of a surrogate pair becomes U+FFFD, as JSON readers refuse it.
function jsonString(value) {
  var text = String(value);
  var parts = ["\""];
  var i, code, next;
  for (i = 0; i < text.length; i++) {
    code = text.charCodeAt(i);
    if (code === 0x22) {
      parts.push("\\\"");
    } else if (code === 0x5C) {
      parts.push("\\\\");
    } else if (code >= 0x20 && code <= 0x7E) {
      parts.push(text.charAt(i));
    } else if (code >= 0xD800 && code <= 0xDBFF) {
      next = text.charCodeAt(i + 1);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        parts.push(hex4(code) + hex4(next));
        i++;
      } else {
        parts.push(hex4(0xFFFD));
      }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      parts.push(hex4(0xFFFD));
    } else {
      parts.push(hex4(code));
    }
  }
  parts.push("\"");
  return parts.join("");
}

// Positions and counts come from PowerPoint as numbers; should one ever not
// be, the answer still stays valid JSON.
function jsonNumber(value) {
  var number = Number(value);
  return isFinite(number) ? String(number) : "null";
}

function jsonList(items) {
  return "[ " + items.join(", ") + " ]";
}

function errorAnswer(text) {
  return "{ \"error\": " + jsonString(text) + " }";
}

// The text of whatever was thrown: our own refusals and the errors of
// JScript and of the automation objects all carry it in "message" (JScript
// also in "description"). An automation object that refuses a call without
// giving a text (an argument of the wrong type, say) leaves only the error's
// number, an HRESULT, which is then what the user gets to see.
function errorText(error) {
  if (error !== null && typeof error === "object") {
    if (typeof error.message === "string" && error.message !== "") {
      return error.message;
    }
    if (typeof error.description === "string" && error.description !== "") {
      return error.description;
    }
    if (typeof error.number === "number" && isFinite(error.number) && error.number !== 0) {
      return "Automation error " + hresult(error.number);
    }
  }
  return String(error);
}

// An error number as Windows writes an HRESULT: 0x and eight hex digits.
function hresult(number) {
  var digits = (number < 0 ? number + 4294967296 : number).toString(16).toUpperCase();
  while (digits.length < 8) {
    digits = "0" + digits;
  }
  return "0x" + digits;
}

function singleBlanks(text) {
  return String(text).replace(WHITE_SPACE_RUN, " ");
}

// ------------------------------------------------- a busy PowerPoint

// When the request under way gives up on a PowerPoint that keeps turning its
// calls away, in milliseconds since 1970.
var patienceEnds = 0;

function unsigned(number) {
  return number < 0 ? number + 4294967296 : number;
}

function turnedAway(error) {
  if (error === null || typeof error !== "object" || typeof error.number !== "number") {
    return false;
  }
  var code = unsigned(error.number);
  return code === RPC_E_CALL_REJECTED || code === RPC_E_SERVERCALL_RETRYLATER;
}

// The result of step(), which makes calls to PowerPoint. A step that
// PowerPoint turned away is made again after a pause until the request's
// patience ends; then the rejection stands. A step is either reads only or
// reads ending in the one call that changes something, so making it again
// never repeats a change: the call turned away is the one that did not run.
function patiently(step) {
  for (;;) {
    try {
      return step();
    } catch (error) {
      if (!turnedAway(error) || new Date().getTime() + BUSY_PAUSE > patienceEnds) {
        throw error;
      }
      WScript.Sleep(BUSY_PAUSE);
    }
  }
}

// The same for a step of the lookup, where any other failure means that
// PowerPoint has no such thing: null then.
function patientlyOrNull(step) {
  try {
    return patiently(step);
  } catch (error) {
    if (turnedAway(error)) {
      throw error;
    }
    return null;
  }
}

// ------------------------------------------------------ finding PowerPoint

function powerPointRuns() {
  try {
    var locator = new ActiveXObject("WbemScripting.SWbemLocator");
    var wmi = locator.ConnectServer(".", "root\\cimv2");
    var processes = wmi.ExecQuery("SELECT * FROM Win32_Process WHERE Name = 'POWERPNT.EXE'");
    return processes.Count >= 1;
  } catch (queryError) {
    return false;
  }
}

// " \u2014 " and what the user can do about a bind that failed with this
// error, or nothing for a cause without a known remedy.
function bindHint(bindError) {
  var code, i;
  if (bindError === null || typeof bindError !== "object" || typeof bindError.number !== "number") {
    return "";
  }
  code = unsigned(bindError.number);
  for (i = 0; i < BIND_HINTS.length; i++) {
    if (BIND_HINTS[i].code === code) {
      return " \u2014 " + BIND_HINTS[i].hint;
    }
  }
  return "";
}

// JScript cannot leave out the first argument of GetObject as VBScript's
// GetObject(, "PowerPoint.Application") does, and GetObject("", ...) would
// start a new instance. PowerPoint runs as a single instance, so creating its
// automation object while POWERPNT.EXE runs hands back that running
// application; asking Windows for the process first is what keeps the engine
// from ever starting PowerPoint itself. The object is created through the
// script host rather than with new ActiveXObject, which fails with
// "Automation server can't create object" whatever the cause: the host's
// error carries the creation's own HRESULT, which tells a broken
// registration from a PowerPoint at another level. A PowerPoint that runs
// but cannot be bound is kept as the reason in found.unreachable, with the
// remedy for its cause, for it is not closed.
function findApplication(found) {
  if (!powerPointRuns()) {
    return;
  }
  try {
    found.app = patiently(function () {
      return WScript.CreateObject("PowerPoint.Application");
    });
  } catch (bindError) {
    if (turnedAway(bindError)) {
      throw bindError;
    }
    found.unreachable = "PowerPoint is running but could not be reached: " + errorText(bindError) +
      bindHint(bindError);
  }
}

// Application, active presentation and running slide show, each null when
// not found: a step that fails counts as not found, except when PowerPoint
// turned it away until the request's patience ended, which is thrown.
function lookUp() {
  var found = { app: null, presentation: null, show: null, unreachable: null };
  findApplication(found);
  if (found.app === null) {
    return found;
  }
  found.presentation = patientlyOrNull(function () {
    return found.app.ActivePresentation || null;
  });
  found.show = patientlyOrNull(function () {
    var windows = found.app.SlideShowWindows;
    return windows.Count >= 1 ? windows.Item(1) || null : null;
  });
  return found;
}

function needReachable(found) {
  if (found.unreachable !== null) {
    throw new Refusal(found.unreachable);
  }
}

// A deck opened from an e-mail or the web waits in Protected View, a window
// of its own that is not among the presentations, until the user chooses
// Enable Editing; PowerPoint then has no active presentation. Asked only
// when a command finds none, so STAT and commands that work make no call
// more. Leaving Protected View is the user's decision: the engine never
// calls Edit.
function inProtectedView(found) {
  if (found.app === null) {
    return false;
  }
  var count = patientlyOrNull(function () {
    return found.app.ProtectedViewWindows.Count;
  });
  return count !== null && count > 0;
}

function needPresentation(found) {
  if (found.presentation === null && inProtectedView(found)) {
    throw new Refusal(PROTECTED_VIEW);
  }
  need(found.presentation, "still no active presentation");
}

function needShow(found) {
  if (found.show === null && found.presentation === null && inProtectedView(found)) {
    throw new Refusal(PROTECTED_VIEW);
  }
  need(found.show, "still no running slideshow");
}

// ------------------------------------------------------------ STAT, INFO

function stateOf(found) {
  if (found.show !== null) {
    return "viewing";
  }
  if (found.presentation !== null) {
    return "editing";
  }
  return found.app !== null ? "started" : "closed";
}

function stat(found) {
  var position = patiently(function () {
    if (found.show !== null) {
      return found.show.View.CurrentShowPosition;
    }
    return found.presentation !== null ? found.app.ActiveWindow.Selection.SlideRange.SlideIndex : -1;
  });
  var slides = patiently(function () {
    return found.presentation !== null ? found.presentation.Slides.Count : -1;
  });
  return "{ \"response\": { \"state\": " + jsonString(stateOf(found)) +
    ", \"position\": " + jsonNumber(position) +
    ", \"slides\": " + jsonNumber(slides) + " } }";
}

// HasTextFrame and HasText are MsoTriState values: msoTrue is -1.
function holdsText(shape) {
  return shape.HasTextFrame && shape.TextFrame.HasText;
}

function isTitle(shape) {
  if (shape.Type !== MSO_PLACEHOLDER) {
    return false;
  }
  var kind = shape.PlaceholderFormat.Type;
  return kind === PP_PLACEHOLDER_TITLE || kind === PP_PLACEHOLDER_CENTER_TITLE;
}

function titleOf(slide) {
  var shapes, shape;
  for (shapes = new Enumerator(slide.Shapes); !shapes.atEnd(); shapes.moveNext()) {
    shape = shapes.item();
    if (isTitle(shape) && holdsText(shape)) {
      return singleBlanks(shape.TextFrame.TextRange.Text);
    }
  }
  return "";
}

// Every text on the notes page, each followed by one blank.
function noteOf(slide) {
  var parts = [];
  var shapes, shape;
  for (shapes = new Enumerator(slide.NotesPage.Shapes); !shapes.atEnd(); shapes.moveNext()) {
    shape = shapes.item();
    if (holdsText(shape)) {
      parts.push(singleBlanks(shape.TextFrame.TextRange.Text) + " ");
    }
  }
  return parts.join("");
}

function info(found) {
  needReachable(found);
  needPresentation(found);
  var slides = patiently(function () {
    return found.presentation.Slides;
  });
  var count = patiently(function () {
    return slides.Count;
  });
  var titles = [];
  var notes = [];
  var index, slide;
  for (index = 1; index <= count; index++) {
    slide = patiently(function () {
      return slides.Item(index);
    });
    titles.push(jsonString(patiently(function () {
      return titleOf(slide);
    })));
    notes.push(jsonString(patiently(function () {
      return noteOf(slide);
    })));
  }
  return "{ \"response\": { \"titles\": " + jsonList(titles) +
    ", \"notes\": " + jsonList(notes) + " } }";
}

// -------------------------------------------------------- control commands

// Checks run in this order: application (all but BOOT), presentation
// (CLOSE, START), slide show (the commands that steer a running show).
function control(command, argument, found) {
  if (command === "BOOT") {
    if (found.app !== null) {
      patiently(function () {
        found.app.Visible = true;
      });
    }
    return;
  }
  needReachable(found);
  need(found.app, "application still not running");
  if (command === "QUIT") {
    patiently(function () {
      found.app.Quit();
    });
    return;
  }
  if (command === "OPEN") {
    // Relative paths are taken from the engine's working directory.
    var file = new ActiveXObject("Scripting.FileSystemObject").GetAbsolutePathName(argument);
    patiently(function () {
      found.app.Presentations.Open(file);
    });
    return;
  }
  if (command === "CLOSE" || command === "START") {
    needPresentation(found);
    if (command === "CLOSE") {
      patiently(function () {
        found.presentation.Close();
      });
    } else {
      start(found.presentation);
    }
    return;
  }
  needShow(found);
  var view = patiently(function () {
    return found.show.View;
  });
  patiently(function () {
    steer(view, command, argument);
  });
}

// A show that already runs is started again over the whole deck. Each change
// is its own step, so that none is made twice.
function start(presentation) {
  var settings = patiently(function () {
    return presentation.SlideShowSettings;
  });
  patiently(function () {
    settings.StartingSlide = 1;
  });
  patiently(function () {
    settings.EndingSlide = presentation.Slides.Count;
  });
  patiently(function () {
    settings.Run();
  });
}

// One change of the running show, made last.
function steer(view, command, argument) {
  switch (command) {
    case "STOP":
      view.Exit();
      break;
    case "PAUSE":
      view.State = PP_SLIDE_SHOW_BLACK_SCREEN;
      break;
    case "RESUME":
      view.GotoSlide(view.CurrentShowPosition);
      break;
    case "FIRST":
      view.First();
      break;
    case "LAST":
      view.Last();
      break;
    case "GOTO":
      // An optional sign and the digits after it; the rest is ignored.
      // Without digits this is NaN, which PowerPoint refuses as an argument
      // of the wrong type.
      view.GotoSlide(parseInt(argument, 10));
      break;
    case "PREV":
      view.Previous();
      break;
    case "NEXT":
      view.Next();
      break;
  }
}

// ------------------------------------------------------------- requests

function unwrap(line) {
  var match = WRAPPED_REQUEST.exec(line);
  return match !== null ? match[1] : line;
}

// The answer line (without its LF) for one request. The command is the
// first word, the argument the second; further words are ignored. Words are
// runs of non-white-space, so white space before the first word is skipped.
function answer(request) {
  var words = request.match(WORD) || [];
  var command = words.length > 0 ? words[0] : "";
  var argument = words.length > 1 ? words[1] : "";
  patienceEnds = new Date().getTime() + BUSY_WAIT;
  try {
    switch (command) {
      case "STAT":
        return stat(lookUp());
      case "INFO":
        return info(lookUp());
      case "BOOT":
      case "QUIT":
      case "OPEN":
      case "CLOSE":
      case "START":
      case "STOP":
      case "PAUSE":
      case "RESUME":
      case "FIRST":
      case "LAST":
      case "GOTO":
      case "PREV":
      case "NEXT":
        control(command, argument, lookUp());
        return OK_ANSWER;
      default:
        throw new Refusal("invalid command: " + command);
    }
  } catch (error) {
    return errorAnswer(errorText(error));
  }
}

function main() {
  var input = WScript.StdIn;
  var output = WScript.StdOut;
  var line, request;
  while (!input.AtEndOfStream) {
    line = input.ReadLine();
    // A CR before the LF belongs to the line end, not to the request.
    if (line.length > 0 && line.charAt(line.length - 1) === "\r") {
      line = line.substring(0, line.length - 1);
    }
    request = unwrap(line);
    if (request === "" || request === "EXIT") {
      break;
    }
    output.Write(answer(request) + "\n");
  }
}

main();
