'use strict';
// Tests of the Windows PowerPoint connector (connectors/connector-win-ppt2010.*).
//
// The engine is a JScript program for the Windows Script Host. This machine
// has neither the script host nor PowerPoint, so the engine file runs here
// unchanged inside a Node.js vm context that offers only the built-ins of
// ECMAScript 3 (what JScript has); a newer built-in used anywhere fails the
// test that reached it. WScript, ActiveXObject and Enumerator are stand-ins,
// and behind them sit a fake process list (WMI), a fake file system object
// and a fake PowerPoint object model that records every change the engine
// asks for.
//
// Run: node tests/scripts/windows_connector_test.js (from any directory).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const acorn = require('acorn');

const CONNECTORS = path.join(__dirname, '..', '..', 'connectors');
const ENGINE_FILE = path.join(CONNECTORS, 'connector-win-ppt2010.js');
const WRAPPER_FILE = path.join(CONNECTORS, 'connector-win-ppt2010.bat');
const ENGINE_SOURCE = fs.readFileSync(ENGINE_FILE, 'utf8');
const ENGINE_SCRIPT = new vm.Script(ENGINE_SOURCE, { filename: ENGINE_FILE });

// ------------------------------------------------------------------ runner

const checks = [];
function check(name, body) {
  checks.push({ name, body });
}

function runChecks() {
  let passed = 0;
  let failed = 0;
  for (const { name, body } of checks) {
    try {
      body();
      passed++;
      console.log(`ok - ${name}`);
    } catch (error) {
      failed++;
      console.log(`not ok - ${name}`);
      console.log(String(error && error.stack ? error.stack : error).replace(/^/gm, '    '));
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

// --------------------------------------------------------- ES3 sandbox

// Own properties that ECMAScript 3 (with the annex JScript also has: escape,
// unescape, substr, getYear, ...) defines; every other string-named property
// of these objects is replaced by a getter that reports and throws.
// Constructors also keep length, name and prototype. RegExp and Error are
// left whole: the engine's own string methods read RegExp internals, and
// nothing there is a trap for ES3 code.
const ES3_BUILT_INS = {
  '': [
    'NaN', 'Infinity', 'undefined', 'eval', 'parseInt', 'parseFloat', 'isNaN', 'isFinite',
    'decodeURI', 'decodeURIComponent', 'encodeURI', 'encodeURIComponent', 'escape', 'unescape',
    'Object', 'Function', 'Array', 'String', 'Boolean', 'Number', 'Date', 'RegExp', 'Math',
    'Error', 'EvalError', 'RangeError', 'ReferenceError', 'SyntaxError', 'TypeError', 'URIError',
    // what the Windows Script Host adds
    'WScript', 'ActiveXObject', 'Enumerator',
  ],
  Object: [],
  'Object.prototype': ['constructor', 'toString', 'toLocaleString', 'valueOf', 'hasOwnProperty',
    'isPrototypeOf', 'propertyIsEnumerable'],
  Function: [],
  'Function.prototype': ['constructor', 'toString', 'apply', 'call', 'length', 'name',
    'arguments', 'caller'],
  Array: [],
  'Array.prototype': ['constructor', 'toString', 'toLocaleString', 'concat', 'join', 'pop', 'push',
    'reverse', 'shift', 'slice', 'sort', 'splice', 'unshift', 'length'],
  String: ['fromCharCode'],
  'String.prototype': ['constructor', 'toString', 'valueOf', 'charAt', 'charCodeAt', 'concat',
    'indexOf', 'lastIndexOf', 'localeCompare', 'match', 'replace', 'search', 'slice', 'split',
    'substring', 'substr', 'toLowerCase', 'toLocaleLowerCase', 'toUpperCase', 'toLocaleUpperCase',
    'length'],
  Boolean: [],
  'Boolean.prototype': ['constructor', 'toString', 'valueOf'],
  Number: ['MAX_VALUE', 'MIN_VALUE', 'NaN', 'NEGATIVE_INFINITY', 'POSITIVE_INFINITY'],
  'Number.prototype': ['constructor', 'toString', 'toLocaleString', 'valueOf', 'toFixed',
    'toExponential', 'toPrecision'],
  Math: ['E', 'LN10', 'LN2', 'LOG2E', 'LOG10E', 'PI', 'SQRT1_2', 'SQRT2', 'abs', 'acos', 'asin',
    'atan', 'atan2', 'ceil', 'cos', 'exp', 'floor', 'log', 'max', 'min', 'pow', 'random', 'round',
    'sin', 'sqrt', 'tan'],
  Date: ['parse', 'UTC'],
  'Date.prototype': ['constructor', 'toString', 'toDateString', 'toTimeString', 'toLocaleString',
    'toLocaleDateString', 'toLocaleTimeString', 'valueOf', 'getTime', 'getFullYear',
    'getUTCFullYear', 'getMonth', 'getUTCMonth', 'getDate', 'getUTCDate', 'getDay', 'getUTCDay',
    'getHours', 'getUTCHours', 'getMinutes', 'getUTCMinutes', 'getSeconds', 'getUTCSeconds',
    'getMilliseconds', 'getUTCMilliseconds', 'getTimezoneOffset', 'setTime', 'setMilliseconds',
    'setUTCMilliseconds', 'setSeconds', 'setUTCSeconds', 'setMinutes', 'setUTCMinutes', 'setHours',
    'setUTCHours', 'setDate', 'setUTCDate', 'setMonth', 'setUTCMonth', 'setFullYear',
    'setUTCFullYear', 'toUTCString', 'toGMTString', 'getYear', 'setYear'],
};

// Compiled inside the sandbox, so Object, TypeError, ... are the sandbox's own.
// String.prototype.split stays, but not with a regular expression: JScript
// drops the empty fields there, so such code behaves differently on Windows.
function reduceToEs3(allowed, report) {
  var global = Function('return this')();
  var describe = Object.getOwnPropertyDescriptor;
  var define = Object.defineProperty;
  var namesOf = Object.getOwnPropertyNames;
  var toText = Object.prototype.toString;
  var split = String.prototype.split;
  var Failure = TypeError;

  function poison(owner, label, name) {
    var descriptor = describe(owner, name);
    if (!descriptor || !descriptor.configurable) return;
    define(owner, name, {
      configurable: true,
      get: function () {
        report(label + name);
        throw new Failure(label + name + ' is not part of ECMAScript 3');
      },
    });
  }

  var owners = [];
  for (var key in allowed) {
    var owner = global;
    var parts = key === '' ? [] : key.split('.');
    for (var i = 0; i < parts.length; i++) owner = owner[parts[i]];
    var keep = allowed[key].slice();
    if (typeof owner === 'function') keep.push('length', 'name', 'prototype');
    owners.push({ owner: owner, label: key === '' ? '' : key + '.', keep: keep });
  }
  define(String.prototype, 'split', {
    configurable: true,
    writable: true,
    value: function (separator, limit) {
      if (toText.call(separator) === '[object RegExp]') {
        report('String.prototype.split with a regular expression');
        throw new Failure('JScript splits at a regular expression differently');
      }
      return split.call(this, separator, limit);
    },
  });
  for (var j = 0; j < owners.length; j++) {
    var names = namesOf(owners[j].owner);
    for (var k = 0; k < names.length; k++) {
      if (owners[j].keep.indexOf(names[k]) < 0) poison(owners[j].owner, owners[j].label, names[k]);
    }
  }
}

// A fresh ES3 context holding the given host objects; `violations` lists each
// newer built-in the code in it reached.
function makeSandbox(hostObjects) {
  const violations = [];
  const context = vm.createContext({ ...hostObjects });
  const setup = vm.runInContext(`(${reduceToEs3})`, context);
  setup(ES3_BUILT_INS, (name) => {
    if (!violations.includes(name)) violations.push(name);
  });
  return { context, violations };
}

// ------------------------------------------------- fake automation objects

const ITEMS = Symbol('items');
const MSO_TRUE = -1;
const MSO_FALSE = 0;

// Errors raised through COM reach JScript as Error objects whose message and
// description hold the server's text.
function comError(text) {
  const error = new Error(text);
  error.description = text;
  error.number = -2147188160;
  return error;
}

// A Long parameter refuses a number that is no number before the member
// runs: the automation layer answers with a bare HRESULT (DISP_E_TYPEMISMATCH)
// and no text, and Wine's JScript raises an Error carrying only that number.
function refusedArgument() {
  const error = new Error('');
  error.description = '';
  error.number = -2147352571;
  return error;
}

// A failed creation of an automation object: COM gives only the HRESULT.
function creationFailure(code) {
  const error = new Error('');
  error.description = '';
  error.number = code - 4294967296;
  return error;
}

// How JScript's new ActiveXObject reports a creation that failed, whatever
// its cause, and how the script host's WScript.CreateObject does: with the
// creation's own HRESULT.
function activeXFailure() {
  const error = comError("Automation server can't create object");
  error.number = 0x800A01AD - 4294967296;
  return error;
}
function hostCreationFailure(progId, cause) {
  const error = comError(`Could not create object named "${progId}".`);
  error.number = cause.number;
  return error;
}

// A call that PowerPoint's message filter turned away, before it ran: Wine's
// JScript gives only the HRESULT; Windows' may add the system's text.
const CALL_REJECTED = 0x80010001;
const SERVERCALL_RETRYLATER = 0x8001010A;
function turnedAway(code, text = '') {
  const error = new Error(text);
  error.description = text;
  error.number = code - 4294967296;
  return error;
}

// An object of PowerPoint as the engine reaches it through COM: every get,
// set and call of one of its members first meets the world's busy check, and
// what comes back is reached the same way.
function throughCom(world, value) {
  if (value === null || typeof value !== 'object') return value;
  return new Proxy(value, {
    get(target, key) {
      if (typeof key === 'symbol') return target[key];
      world.turnAway(key);
      const member = Reflect.get(target, key, target);
      if (typeof member !== 'function') return throughCom(world, member);
      return (...args) => throughCom(world, member.apply(target, args));
    },
    set(target, key, assigned) {
      world.turnAway(key);
      return Reflect.set(target, key, assigned, target);
    },
  });
}

function literal(value) {
  return typeof value === 'string' ? JSON.stringify(value) : String(value);
}

// An automation collection: Count, Item(1..Count), and enumerable through the
// Enumerator stand-in. `items` is read live.
class Collection {
  constructor(name, items) {
    this.name = name;
    this[ITEMS] = items;
  }
  get Count() {
    return this[ITEMS]().length;
  }
  Item(index) {
    const items = this[ITEMS]();
    if (!Number.isInteger(index) || index < 1 || index > items.length) {
      throw comError(`${this.name}.Item : Integer out of range. ${index} is not in the valid range of 1 to ${items.length}.`);
    }
    return items[index - 1];
  }
}

// JScript's Enumerator over an automation collection.
class FakeEnumerator {
  constructor(collection) {
    if (!collection || typeof collection[ITEMS] !== 'function') {
      throw new TypeError("Object doesn't support this property or method");
    }
    this.items = collection[ITEMS]().slice();
    this.index = 0;
  }
  atEnd() { return this.index >= this.items.length; }
  item() { return this.atEnd() ? undefined : this.items[this.index]; }
  moveNext() { if (!this.atEnd()) this.index++; }
  moveFirst() { this.index = 0; }
}

const MSO_PLACEHOLDER = 14;
const MSO_PICTURE = 13;
const MSO_TEXT_BOX = 17;

// A shape; `text` null means the shape has no text frame.
class Shape {
  constructor(type, placeholder, text) {
    this.type = type;
    this.placeholder = placeholder;
    this.text = text;
  }
  get Type() { return this.type; }
  get PlaceholderFormat() {
    if (this.type !== MSO_PLACEHOLDER) {
      throw comError('Shape.PlaceholderFormat : Invalid request.  This shape is not a placeholder.');
    }
    return { Type: this.placeholder };
  }
  get HasTextFrame() { return this.text === null ? MSO_FALSE : MSO_TRUE; }
  get TextFrame() {
    if (this.text === null) {
      throw comError('Shape.TextFrame : Invalid request.  This shape does not have a text frame.');
    }
    const text = this.text;
    return { HasText: text === '' ? MSO_FALSE : MSO_TRUE, TextRange: { Text: text } };
  }
}

const shape = {
  title: (text) => new Shape(MSO_PLACEHOLDER, 1, text),
  body: (text) => new Shape(MSO_PLACEHOLDER, 2, text),
  centerTitle: (text) => new Shape(MSO_PLACEHOLDER, 3, text),
  subtitle: (text) => new Shape(MSO_PLACEHOLDER, 4, text),
  verticalTitle: (text) => new Shape(MSO_PLACEHOLDER, 5, text),
  slideImage: () => new Shape(MSO_PLACEHOLDER, 9, null),
  textBox: (text) => new Shape(MSO_TEXT_BOX, null, text),
  picture: () => new Shape(MSO_PICTURE, null, null),
};

class Slide {
  constructor(shapes = [], notes = []) {
    this.shapes = shapes;
    this.notes = notes;
  }
  get Shapes() { return new Collection('Shapes', () => this.shapes); }
  get NotesPage() { return { Shapes: new Collection('Shapes', () => this.notes) }; }
}

function plainSlides(count) {
  return Array.from({ length: count }, (_, i) => new Slide([shape.title(`Slide ${i + 1}`)]));
}

class View {
  constructor(world, show) {
    this.world = world;
    this.show = show;
  }
  get count() { return this.show.presentation.slides.length; }
  get CurrentShowPosition() { return this.show.position; }
  get State() { return this.show.state; }
  set State(value) {
    this.world.act(`View.State = ${literal(value)}`);
    this.show.state = value;
  }
  GotoSlide(index) {
    if (Number.isNaN(index)) throw refusedArgument();
    this.world.act(`View.GotoSlide(${literal(index)})`);
    if (!Number.isInteger(index) || index < 1 || index > this.count) {
      throw comError(`SlideShowView.GotoSlide : Integer out of range. ${index} is not in the valid range of 1 to ${this.count}.`);
    }
    this.show.position = index;
  }
  First() { this.world.act('View.First()'); this.show.position = 1; }
  Last() { this.world.act('View.Last()'); this.show.position = this.count; }
  Previous() { this.world.act('View.Previous()'); this.show.position = Math.max(1, this.show.position - 1); }
  // On the last slide, Next ends the show (SlideShowView.Next).
  Next() {
    this.world.act('View.Next()');
    if (this.show.position >= this.count) this.world.shows = this.world.shows.filter((s) => s !== this.show);
    else this.show.position += 1;
  }
  Exit() {
    this.world.act('View.Exit()');
    this.world.shows = this.world.shows.filter((s) => s !== this.show);
  }
}

class SlideShowWindow {
  constructor(world, presentation, position) {
    this.presentation = presentation;
    this.position = position;
    this.state = 1; // ppSlideShowRunning
    this.View = new View(world, this);
  }
}

class Presentation {
  constructor(world, { slides, selected = 1, windowless = false }) {
    this.world = world;
    this.slides = slides;
    this.selected = selected; // slide selected in the editing window; null: none
    this.windowless = windowless;
    this.startingSlide = 1;
    this.endingSlide = slides.length;
  }
  get Slides() { return new Collection('Slides', () => this.slides); }
  get SlideShowSettings() {
    const presentation = this;
    const world = this.world;
    return {
      get StartingSlide() { return presentation.startingSlide; },
      set StartingSlide(value) {
        world.act(`SlideShowSettings.StartingSlide = ${literal(value)}`);
        presentation.startingSlide = value;
      },
      get EndingSlide() { return presentation.endingSlide; },
      set EndingSlide(value) {
        world.act(`SlideShowSettings.EndingSlide = ${literal(value)}`);
        presentation.endingSlide = value;
      },
      Run() {
        world.act('SlideShowSettings.Run()');
        const window = new SlideShowWindow(world, presentation, presentation.startingSlide);
        world.shows = [window, ...world.shows.filter((s) => s.presentation !== presentation)];
        return window;
      },
    };
  }
  Close() {
    this.world.act('Presentation.Close()');
    this.world.presentations = this.world.presentations.filter((p) => p !== this);
    this.world.shows = this.world.shows.filter((s) => s.presentation !== this);
  }
}

// The one PowerPoint instance of a world.
class Application {
  constructor(world) {
    this.world = world;
  }
  get windowed() { return this.world.presentations.filter((p) => !p.windowless); }
  get Visible() { return this.world.visible ? MSO_TRUE : MSO_FALSE; }
  set Visible(value) {
    this.world.act(`Application.Visible = ${literal(value)}`);
    this.world.visible = Boolean(value);
  }
  Quit() {
    this.world.act('Application.Quit()');
    this.world.quitByHand();
  }
  get Presentations() {
    const world = this.world;
    const presentations = new Collection('Presentations', () => world.presentations);
    presentations.Open = (file) => {
      world.act(`Presentations.Open(${literal(file)})`);
      if (!world.files.has(file)) {
        throw comError('Presentations.Open : PowerPoint could not open the file.');
      }
      const opened = new Presentation(world, { slides: plainSlides(3) });
      world.presentations.unshift(opened);
      return opened;
    };
    return presentations;
  }
  get ActivePresentation() {
    if (this.windowed.length === 0) throw this.world.noActivePresentation();
    return this.windowed[0];
  }
  get ActiveWindow() {
    if (this.windowed.length === 0) {
      throw comError('Application (unknown member) : Invalid request.  There is no currently active document window.');
    }
    const presentation = this.windowed[0];
    return {
      Selection: {
        get SlideRange() {
          if (presentation.selected === null) {
            throw comError('Selection (unknown member) : Invalid request.  Nothing appropriate is currently selected.');
          }
          return { SlideIndex: presentation.selected };
        },
      },
    };
  }
  get SlideShowWindows() { return new Collection('SlideShowWindows', () => this.world.shows); }
  // A ProtectedViewWindow per deck in Protected View. PowerPoint 2007 and
  // older have no such member.
  get ProtectedViewWindows() {
    const world = this.world;
    return new Collection('ProtectedViewWindows', () => world.protectedView.map((presentation) => ({
      Edit() {
        world.act('ProtectedViewWindow.Edit()');
        world.enableEditing(presentation);
        return presentation;
      },
    })));
  }
}

// The machine the engine runs on: its processes, files, working directory
// and PowerPoint. `calls` lists, in order, every change asked of PowerPoint
// (and "PowerPoint started" should anything start it).
class World {
  constructor({ running = true } = {}) {
    this.running = running;
    this.visible = false;
    this.presentations = [];
    this.shows = [];
    this.calls = [];
    this.refusals = new Map();
    this.wmiBroken = false;
    // The HRESULT with which creating PowerPoint's automation object fails
    // while it runs, or null.
    this.bindRefusal = null;
    // Presentations open in Protected View, each in its own window and not
    // among the presentations.
    this.protectedView = [];
    // What ActivePresentation raises with no presentation: PowerPoint's own
    // "no active presentation", or another error.
    this.noActivePresentation = () => comError('Application (unknown member) : Invalid request.  There is no active presentation.');
    // A busy spell: {from, left, code, text, bind}. It starts with the first
    // call of member `from` (null: any call) and turns away that call and
    // every later one, `left` of them in all (null: until the answer to the
    // request it began in); `bind` lets it turn away the bind as well.
    this.spell = null;
    this.rejections = 0;
    this.pauses = [];
    this.environment = {};
    this.cwd = 'C:\\Users\\presenter\\Documents';
    this.files = new Set(['C:\\Users\\presenter\\Documents\\deck.pptx',
      'C:\\Users\\presenter\\Shared\\deck.pptx', 'D:\\talks\\deck.pptx']);
    this.app = new Application(this);
  }

  get processes() {
    return ['System', 'explorer.exe', 'cscript.exe', ...(this.running ? ['POWERPNT.EXE'] : [])];
  }

  // Records a change; PowerPoint refuses it when told to.
  act(call) {
    this.calls.push(call);
    const name = call.replace(/[ (].*$/, '');
    if (this.refusals.has(name)) throw comError(this.refusals.get(name));
  }

  turnAway(member) {
    const spell = this.spell;
    if (spell === null || (!spell.started && spell.from !== null && spell.from !== member)) return;
    spell.started = true;
    if (spell.left === 0) {
      this.spell = null;
      return;
    }
    if (spell.left !== null) spell.left -= 1;
    this.rejections += 1;
    throw turnedAway(spell.code, spell.text);
  }

  busy({ from = null, rejections = null, code = CALL_REJECTED, text = '', bind = false } = {}) {
    this.spell = { from, left: rejections, code, text, bind, started: false };
    return this;
  }

  refuse(name, text) {
    this.refusals.set(name, text);
    return this;
  }

  open(options) {
    const presentation = new Presentation(this, options);
    this.presentations.push(presentation);
    return presentation;
  }

  openProtected(options) {
    const presentation = new Presentation(this, options);
    this.protectedView.push(presentation);
    return presentation;
  }

  // Enable Editing: the deck leaves Protected View and becomes the active
  // presentation.
  enableEditing(presentation = this.protectedView[0]) {
    this.protectedView = this.protectedView.filter((p) => p !== presentation);
    this.presentations.unshift(presentation);
  }

  startShow(presentation, position) {
    this.shows.push(new SlideShowWindow(this, presentation, position));
    return this;
  }

  quitByHand() {
    this.running = false;
    this.presentations = [];
    this.protectedView = [];
    this.shows = [];
  }

  // Windows' GetAbsolutePathName for the cases used here.
  absolutePath(file) {
    let full = String(file).replace(/\//g, '\\');
    if (/^\\\\/.test(full)) return full;
    if (/^\\/.test(full)) full = this.cwd.slice(0, 2) + full;
    else if (!/^[A-Za-z]:\\/.test(full)) full = `${this.cwd}\\${full}`;
    const parts = [];
    for (const part of full.split('\\')) {
      if (part === '' || part === '.') continue;
      if (part === '..') { if (parts.length > 1) parts.pop(); } else parts.push(part);
    }
    return parts.length === 1 ? `${parts[0]}\\` : parts.join('\\');
  }

  // The Windows Script Host objects the engine sees.
  hostObjects(lines, written) {
    const world = this;
    let next = 0;
    // Functions among the lines are run when the engine reaches them: a
    // change made by the user between two requests.
    const skipChanges = () => {
      while (next < lines.length && typeof lines[next] === 'function') lines[next++](world);
    };
    const wmiService = {
      ExecQuery(query) {
        const match = /^SELECT \* FROM Win32_Process WHERE Name\s*=\s*'([^']*)'$/i.exec(String(query));
        if (!match) throw comError('Invalid query ');
        const found = world.processes.filter((p) => p.toLowerCase() === match[1].toLowerCase());
        return new Collection('SWbemObjectSet', () => found);
      },
    };
    // The automation object named `progId`, or the creation's failure as COM
    // reports it: an error with only its HRESULT.
    function create(progId) {
      switch (String(progId).toLowerCase()) {
        case 'wbemscripting.swbemlocator':
          return {
            ConnectServer(server, namespace) {
              if (world.wmiBroken) throw comError('Access is denied. ');
              if (!['.', '', 'localhost'].includes(String(server))) throw comError('The RPC server is unavailable. ');
              if (String(namespace).toLowerCase() !== 'root\\cimv2') throw comError('Invalid namespace ');
              return wmiService;
            },
          };
        case 'powerpoint.application':
          if (world.spell !== null && world.spell.bind) world.turnAway(null);
          if (world.running && world.bindRefusal !== null) throw creationFailure(world.bindRefusal);
          if (!world.running) {
            world.calls.push('PowerPoint started');
            world.running = true;
          }
          return throughCom(world, world.app);
        case 'scripting.filesystemobject':
          return { GetAbsolutePathName: (file) => world.absolutePath(file) };
        case 'wscript.shell':
          return {
            ExpandEnvironmentStrings: (text) => String(text).replace(/%([^%]*)%/g,
              (whole, name) => (Object.hasOwn(world.environment, name) ? world.environment[name] : whole)),
          };
        default:
          throw creationFailure(0x800401F3); // CO_E_CLASSSTRING
      }
    }
    function ActiveXObject(progId) {
      try {
        return create(progId);
      } catch (error) {
        throw activeXFailure();
      }
    }
    return {
      WScript: {
        CreateObject(progId) {
          try {
            return create(progId);
          } catch (error) {
            throw hostCreationFailure(progId, error);
          }
        },
        StdIn: {
          get AtEndOfStream() { skipChanges(); return next >= lines.length; },
          ReadLine() {
            skipChanges();
            if (next >= lines.length) throw comError('Input past end of file');
            return lines[next++];
          },
        },
        StdOut: {
          Write(text) {
            assert.equal(typeof text, 'string', 'StdOut.Write takes a string');
            written.push(text);
            // A spell lasts until the answer, at most: the next request finds
            // PowerPoint free.
            world.spell = null;
          },
        },
        Sleep(milliseconds) {
          world.pauses.push(milliseconds);
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, milliseconds);
        },
      },
      ActiveXObject,
      Enumerator: FakeEnumerator,
    };
  }
}

// Worlds in the four states.
function closedWorld() {
  return new World({ running: false });
}
function startedWorld() {
  return new World();
}
function editingWorld({ slides = plainSlides(5), selected = 3 } = {}) {
  const world = new World();
  world.open({ slides, selected });
  return world;
}
function viewingWorld({ slides = plainSlides(20), position = 2 } = {}) {
  const world = new World();
  world.startShow(world.open({ slides, selected: 1 }), position);
  return world;
}

// Runs the engine on the request lines and returns everything it wrote.
function serve(world, lines) {
  const written = [];
  const { context, violations } = makeSandbox(world.hostObjects(lines, written));
  ENGINE_SCRIPT.runInContext(context);
  assert.deepEqual(violations, [], 'the engine used built-ins that JScript lacks');
  return written.join('');
}

function assertAnswers(world, lines, answers) {
  assert.equal(serve(world, lines), answers.map((line) => `${line}\n`).join(''));
}

const OK = '{ "response": "OK" }';
const failure = (text) => `{ "error": "${text}" }`;
const status = (state, position, slides) =>
  `{ "response": { "state": "${state}", "position": ${position}, "slides": ${slides} } }`;
const NO_APPLICATION = failure('application still not running');
const NO_PRESENTATION = failure('still no active presentation');
const NO_SHOW = failure('still no running slideshow');

// ------------------------------------------------------------ the files

check('engine parses as ECMAScript 3, array literals without holes or trailing commas', () => {
  const tree = acorn.parse(ENGINE_SOURCE, { ecmaVersion: 3, allowReserved: 'never', sourceType: 'script' });
  // Valid ES3, but JScript counts a trailing comma or hole as one more element.
  const visit = (node) => {
    if (Array.isArray(node)) return node.forEach(visit);
    if (!node || typeof node.type !== 'string') return;
    if (node.type === 'ArrayExpression') {
      const where = `array literal at offset ${node.start}`;
      assert.ok(!node.elements.includes(null), `${where} has a hole`);
      const last = node.elements[node.elements.length - 1];
      const tail = ENGINE_SOURCE.slice(last ? last.end : node.start + 1, node.end - 1);
      assert.ok(!tail.includes(','), `${where} has a trailing comma`);
    }
    for (const key of Object.keys(node)) {
      if (key !== 'type' && typeof node[key] === 'object') visit(node[key]);
    }
  };
  visit(tree);
});

for (const file of [WRAPPER_FILE, ENGINE_FILE]) {
  check(`${path.basename(file)} has CR LF line ends, the last line included`, () => {
    const text = fs.readFileSync(file, 'latin1');
    assert.ok(text.endsWith('\r\n'), 'the last line ends with CR LF');
    assert.equal(text.search(/[^\r]\n|^\n/), -1, 'no LF without CR');
    assert.equal(text.search(/\r(?!\n)/), -1, 'no CR without LF');
  });
}

check('wrapper runs the engine next to it with cscript, quietly, passing its arguments on', () => {
  const lines = fs.readFileSync(WRAPPER_FILE, 'latin1').split('\r\n');
  assert.equal(lines.pop(), '', 'the file ends with a line end');
  assert.equal(lines[0].toLowerCase(), '@echo off');
  const commands = lines.slice(1).filter((line) => line.trim() !== '' && !/^\s*(@?rem\b|::)/i.test(line));
  assert.equal(commands.length, 1, 'one command after @echo off');
  const words = commands[0].match(/"[^"]*"|\S+/g);
  assert.equal(words[0].toLowerCase(), '%systemroot%\\system32\\cscript.exe');
  assert.deepEqual(words.slice(1, -2).map((w) => w.toLowerCase()).sort(), ['/e:jscript', '/nologo']);
  assert.equal(words[words.length - 2], '"%~dp0connector-win-ppt2010.js"');
  assert.equal(words[words.length - 1], '%*');
  assert.ok(fs.existsSync(path.join(CONNECTORS, 'connector-win-ppt2010.js')));
});

// The sandbox itself: a newer built-in must be caught, ES3 must work.
for (const [code, reached] of [
  ['JSON.stringify({})', 'JSON'],
  ['[1, 2].forEach(function () {})', 'Array.prototype.forEach'],
  ['[1, 2].map(function (x) { return x; })', 'Array.prototype.map'],
  ['[1, 2].indexOf(2)', 'Array.prototype.indexOf'],
  ['" a ".trim()', 'String.prototype.trim'],
  ['Array.isArray([])', 'Array.isArray'],
  ['Object.keys({})', 'Object.keys'],
  ['Date.now()', 'Date.now'],
  ['(function () {}).bind(null)', 'Function.prototype.bind'],
  ['"a,,b".split(/,/)', 'String.prototype.split with a regular expression'],
]) {
  check(`sandbox catches ${code}`, () => {
    const { context, violations } = makeSandbox({});
    assert.throws(() => vm.runInContext(code, context));
    assert.deepEqual(violations, [reached]);
  });
}

check('sandbox keeps what ECMAScript 3 has', () => {
  const { context, violations } = makeSandbox({});
  const results = vm.runInContext(`[
    "a  b".replace(/ +/g, "_"), "GOTO 12".match(/[^ ]+/g).join("|"), parseInt("12abc", 10),
    "a,,b".split(",").length, (235).toString(16).toUpperCase(), "abc".charAt(1) + "abc".charCodeAt(2),
    String.fromCharCode(65), "abcdef".substring(1, 3) + "abcdef".slice(-2), [3, 1, 2].sort().join(""),
    /^x(.+?)y$/.exec("xaby")[1], isFinite(Number("7")), new Error("m").message,
    (function () { try { null.x; } catch (e) { return e instanceof TypeError; } })()
  ].join(" ")`, context);
  assert.equal(results, 'a_b GOTO|12 12 3 EB b99 A bcef 123 ab true m true');
  assert.deepEqual(violations, []);
});

// ------------------------------------------------ cases shared with Wine

// The same table runs in Wine's JScript against the stand-in PowerPoint
// (tests/windows/connector_under_wine_test.py), so the two engines cannot
// drift apart.
const SHARED = JSON.parse(fs.readFileSync(path.join(__dirname, 'windows_connector_cases.json'), 'utf8'));
const CWD = 'C:\\Users\\presenter\\Documents';
const PARENT = 'C:\\Users\\presenter';

function slidesFrom(slides) {
  if (typeof slides === 'number') return plainSlides(slides);
  return slides.map((slide) => new Slide(
    (slide.shapes || []).map(([kind, text]) => shape[kind](text)),
    (slide.notes || []).map(([kind, text]) => shape[kind](text))));
}

function worldFrom(description) {
  if (description === null) return closedWorld();
  const world = new World();
  if (description['refuses binding']) world.bindRefusal = Number(description['refuses binding']);
  for (const p of description['protected view'] || []) world.openProtected({ slides: slidesFrom(p.slides) });
  const presentations = (description.presentations || []).map((p) =>
    world.open({ slides: slidesFrom(p.slides), selected: p.selected === undefined ? 1 : p.selected,
      windowless: Boolean(p.windowless) }));
  for (const show of description.shows || []) world.startShow(presentations[show.presentation], show.position);
  world.visible = Boolean(description.visible);
  return world;
}

// A JSON string as the engine writes it: printable ASCII, everything else
// as \uXXXX.
function engineString(text) {
  let written = '"';
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code === 0x22 || code === 0x5C) written += `\\${text[i]}`;
    else if (code >= 0x20 && code <= 0x7E) written += text[i];
    else written += `\\u${code.toString(16).toUpperCase().padStart(4, '0')}`;
  }
  return `${written}"`;
}

function answerLine(answer) {
  if (answer === 'OK') return OK;
  if (answer.stat) return status(...answer.stat);
  if (answer.error !== undefined) return `{ "error": ${engineString(answer.error)} }`;
  return answer.line;
}

const inJsonString = (text) => JSON.stringify(text).slice(1, -1);
const expandCall = (call) => call.replaceAll('{cwd}', inJsonString(CWD)).replaceAll('{parent}', inJsonString(PARENT));

for (const { name, world, busy, lines, answers, calls } of SHARED.cases) {
  check(name, () => {
    const made = worldFrom(typeof world === 'string' ? SHARED.worlds[world] : world);
    made.environment.KESTA_POWERPOINT_BUSY_WAIT = String(SHARED['busy wait']);
    if (busy) made.busy(busy);
    assertAnswers(made, lines, answers.map(answerLine));
    assert.deepEqual(made.calls, calls.map(expandCall));
  });
}

// ------------------------------------------------- this sandbox's own cases

// What only fake automation objects can do: break WMI or the automation
// object, refuse a call with a given text, change between two requests.
for (const [name, makeWorld] of [
  ['process query failing while PowerPoint runs', () => {
    const world = viewingWorld();
    world.wmiBroken = true;
    return world;
  }],
  ['POWERPNT.EXE running but its automation object unavailable', () => {
    const world = editingWorld();
    world.bindRefusal = 0x80080005;
    return world;
  }],
]) {
  check(`STAT with ${name}`, () => {
    const world = makeWorld();
    assertAnswers(world, ['STAT'], [status('closed', -1, -1)]);
    assert.deepEqual(world.calls, [], 'STAT changes nothing and never starts PowerPoint');
  });
}

// Protected View beyond the shared table: what ActivePresentation raises
// there, a PowerPoint that has no Protected View, and the user's Enable
// Editing between two requests.
const PROTECTED_VIEW = failure('The presentation is open in Protected View: choose Enable Editing in PowerPoint, then try again');
function protectedWorld() {
  const world = startedWorld();
  world.openProtected({ slides: plainSlides(4) });
  return world;
}

check('Protected View of a sandboxed copy, whose ActivePresentation refuses automation, still names Protected View', () => {
  const world = protectedWorld();
  world.noActivePresentation = () => {
    const error = comError('Automation rights are not granted.');
    error.number = 0x80004005 - 4294967296;
    return error;
  };
  assertAnswers(world, ['STAT', 'NEXT', 'START'], [status('started', -1, -1), PROTECTED_VIEW, PROTECTED_VIEW]);
});

check('a PowerPoint without Protected View (2007) answers as before', () => {
  const world = startedWorld();
  Object.defineProperty(world.app, 'ProtectedViewWindows', {
    get() { throw comError("Object doesn't support this property or method"); },
  });
  assertAnswers(world, ['NEXT', 'START'], [NO_SHOW, NO_PRESENTATION]);
});

check('after the user chooses Enable Editing the deck is the active presentation and starts', () => {
  const world = protectedWorld();
  assertAnswers(world, ['START', (w) => w.enableEditing(), 'STAT', 'START', 'NEXT', 'STAT'],
    [PROTECTED_VIEW, status('editing', 1, 4), OK, OK, status('viewing', 2, 4)]);
  assert.deepEqual(world.calls, ['SlideShowSettings.StartingSlide = 1', 'SlideShowSettings.EndingSlide = 4',
    'SlideShowSettings.Run()', 'View.Next()']);
});

check('PowerPoint busy past the wait while the engine looks for Protected View: the rejection, not the advice', () => {
  const world = withWait(protectedWorld(), '1').busy({ from: 'ProtectedViewWindows' });
  assertAnswers(world, ['NEXT', 'NEXT'], [failure('Automation error 0x80010001'), PROTECTED_VIEW]);
});

check('INFO makes a lone half of a surrogate pair U+FFFD', () => {
  const world = editingWorld({ slides: [new Slide([shape.title('lone \uD800 half \uDC00')])] });
  assertAnswers(world, ['INFO'], [String.raw`{ "response": { "titles": [ "lone \uFFFD half \uFFFD" ], "notes": [ "" ] } }`]);
});

check('OPEN of a path on another drive opens it as it stands', () => {
  const world = startedWorld();
  assertAnswers(world, ['OPEN D:\\talks\\deck.pptx'], [OK]);
  assert.deepEqual(world.calls, ['Presentations.Open("D:\\\\talks\\\\deck.pptx")']);
});

check('a localised error text is escaped', () => {
  const world = viewingWorld().refuse('View.Next', 'Die Bildschirmpr\u00E4sentation ist "beendet".');
  assertAnswers(world, ['NEXT', 'PREV'],
    [String.raw`{ "error": "Die Bildschirmpr\u00E4sentation ist \"beendet\"." }`, OK]);
});

check('an error with neither text nor number is answered as the engine writes it', () => {
  const world = viewingWorld();
  world.app.Quit = () => { throw 'gone'; };
  assertAnswers(world, ['QUIT'], [failure('gone')]);
});

// The busy PowerPoint beyond what the shared table can say: the other
// rejection code with a text, a bind turned away, the shipped wait.
const BUSY_TEXT = 'The message filter indicated that the application is busy.';
const withWait = (world, seconds) => {
  world.environment.KESTA_POWERPOINT_BUSY_WAIT = seconds;
  return world;
};

check('a call PowerPoint asks to retry later is retried, then answered with its own text', () => {
  const world = withWait(viewingWorld(), '1')
    .busy({ from: 'Next', code: SERVERCALL_RETRYLATER, text: BUSY_TEXT });
  assertAnswers(world, ['NEXT', 'NEXT'], [failure(BUSY_TEXT), OK]);
  assert.deepEqual(world.calls, ['View.Next()']);
  assert.ok(world.pauses.length >= 2, `paused ${world.pauses.length} times`);
  for (const pause of world.pauses) assert.ok(pause >= 100 && pause <= 250, `a pause of ${pause} ms`);
  const paused = world.pauses.reduce((sum, pause) => sum + pause, 0);
  assert.ok(paused <= 1000, `paused ${paused} ms in all, past the wait of 1 s`);
});

for (const [name, rejections, answer] of [
  ['a bind turned away for a while is retried', 3, status('viewing', 2, 20)],
  ['a bind turned away past the wait answers the rejection, not closed', null,
    failure(String.raw`Could not create object named \"PowerPoint.Application\".`)],
]) {
  check(name, () => {
    const world = withWait(viewingWorld(), '1').busy({ rejections, bind: true });
    assertAnswers(world, ['STAT', 'STAT'], [answer, status('viewing', 2, 20)]);
    assert.ok(world.rejections >= (rejections || 2));
  });
}

check('an error that is no rejection is answered at once', () => {
  const world = viewingWorld().refuse('View.Next', 'PowerPoint said no.');
  assertAnswers(world, ['NEXT'], [failure('PowerPoint said no.')]);
  assert.deepEqual([world.calls, world.pauses], [['View.Next()'], []]);
});

for (const setting of [undefined, 'soon']) {
  check(`KESTA_POWERPOINT_BUSY_WAIT ${JSON.stringify(setting)}: the shipped wait outlasts 3 s of rejections`, () => {
    const world = viewingWorld().busy({ from: 'Next', rejections: 20 });
    if (setting !== undefined) withWait(world, setting);
    assertAnswers(world, ['NEXT'], [OK]);
    assert.deepEqual([world.calls, world.pauses.length], [['View.Next()'], 20]);
  });
}

check('every request looks PowerPoint up afresh', () => {
  const world = viewingWorld({ position: 5 });
  assertAnswers(world, [
    'STAT',
    (w) => { w.shows = []; },
    'STAT', 'NEXT',
    (w) => w.quitByHand(),
    'STAT', 'NEXT',
    (w) => { w.running = true; },
    'STAT',
  ], [status('viewing', 5, 20), status('editing', 1, 20), NO_SHOW, status('closed', -1, -1),
    NO_APPLICATION, status('started', -1, -1)]);
  assert.deepEqual(world.calls, []);
});

runChecks();
