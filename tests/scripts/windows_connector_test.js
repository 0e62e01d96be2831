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
    this.world.act(`View.GotoSlide(${literal(index)})`);
    if (!Number.isInteger(index) || index < 1 || index > this.count) {
      throw comError(`SlideShowView.GotoSlide : Integer out of range. ${index} is not in the valid range of 1 to ${this.count}.`);
    }
    this.show.position = index;
  }
  First() { this.world.act('View.First()'); this.show.position = 1; }
  Last() { this.world.act('View.Last()'); this.show.position = this.count; }
  Previous() { this.world.act('View.Previous()'); this.show.position = Math.max(1, this.show.position - 1); }
  Next() { this.world.act('View.Next()'); this.show.position = Math.min(this.count, this.show.position + 1); }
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
    if (this.windowed.length === 0) {
      throw comError('Application (unknown member) : Invalid request.  There is no active presentation.');
    }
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
    this.automationBroken = false;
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

  refuse(name, text) {
    this.refusals.set(name, text);
    return this;
  }

  open(options) {
    const presentation = new Presentation(this, options);
    this.presentations.push(presentation);
    return presentation;
  }

  startShow(presentation, position) {
    this.shows.push(new SlideShowWindow(this, presentation, position));
    return this;
  }

  quitByHand() {
    this.running = false;
    this.presentations = [];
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
    function ActiveXObject(progId) {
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
          if (world.automationBroken) throw comError("Automation server can't create object");
          if (!world.running) {
            world.calls.push('PowerPoint started');
            world.running = true;
          }
          return world.app;
        case 'scripting.filesystemobject':
          return { GetAbsolutePathName: (file) => world.absolutePath(file) };
        default:
          throw comError("Automation server can't create object");
      }
    }
    return {
      WScript: {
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
          },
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

// ------------------------------------------------------------------ STAT

for (const [name, makeWorld, answer] of [
  ['PowerPoint closed', closedWorld, status('closed', -1, -1)],
  ['PowerPoint running without a presentation', startedWorld, status('started', -1, -1)],
  ['a presentation in editing view: the selected slide', () => editingWorld({ selected: 3 }),
    status('editing', 3, 5)],
  ['a running slide show: the show position, not the selection', () => viewingWorld({ position: 4 }),
    status('viewing', 4, 20)],
  ['a show whose presentation has no window, so no active presentation', () => {
    const world = new World();
    return world.startShow(world.open({ slides: plainSlides(6), windowless: true }), 2);
  }, status('viewing', 2, -1)],
  ['process query failing while PowerPoint runs', () => {
    const world = viewingWorld();
    world.wmiBroken = true;
    return world;
  }, status('closed', -1, -1)],
  ['POWERPNT.EXE running but its automation object unavailable', () => {
    const world = editingWorld();
    world.automationBroken = true;
    return world;
  }, status('closed', -1, -1)],
]) {
  check(`STAT with ${name}`, () => {
    const world = makeWorld();
    assertAnswers(world, ['STAT'], [answer]);
    assert.deepEqual(world.calls, [], 'STAT changes nothing and never starts PowerPoint');
  });
}

check('STAT passes on the error of a selection without a slide range', () => {
  assertAnswers(editingWorld({ selected: null }), ['STAT'],
    [failure('Selection (unknown member) : Invalid request.  Nothing appropriate is currently selected.')]);
});

// ------------------------------------------------------------------ INFO

check('INFO gives the first title placeholder holding text and all texts of the notes page', () => {
  const world = editingWorld({
    slides: [
      new Slide(
        [shape.picture(), shape.body('Body text'), shape.verticalTitle('Vertical'), shape.title('Welcome')],
        [shape.slideImage(), shape.body('Remember\r\nthe   demo')]),
      new Slide(
        [shape.title(''), shape.subtitle('Subtitle'), shape.centerTitle('Line one\vLine\ttwo\r')],
        [shape.textBox('a'), shape.picture(), shape.body('b'), shape.body('')]),
      new Slide([shape.textBox('Not a title'), shape.picture()], []),
    ],
  });
  assertAnswers(world, ['INFO'], [
    '{ "response": { "titles": [ "Welcome", "Line one Line two ", "" ], ' +
      '"notes": [ "Remember the demo ", "a b ", "" ] } }',
  ]);
  assert.deepEqual(world.calls, []);
});

check('INFO of a presentation without slides answers empty lists', () => {
  assertAnswers(editingWorld({ slides: [] }), ['INFO'],
    ['{ "response": { "titles": [  ], "notes": [  ] } }']);
});

for (const [name, makeWorld] of [['PowerPoint closed', closedWorld], ['no presentation', startedWorld]]) {
  check(`INFO with ${name} fails`, () => {
    assertAnswers(makeWorld(), ['INFO'], [NO_PRESENTATION]);
  });
}

// Texts go out as printable ASCII only, everything else as \u escapes.
const TITLE_ESCAPES = [
  ['Say "Hi" to Zo\u00EB', String.raw`"Say \"Hi\" to Zo\u00EB"`],
  ['C:\\talks\\deck', String.raw`"C:\\talks\\deck"`],
  ['\u20AC 5 \u2013 \u65E5\u672C', String.raw`"\u20AC 5 \u2013 \u65E5\u672C"`],
  ['smile \uD83D\uDE00', String.raw`"smile \uD83D\uDE00"`],
  ['bell\u0007 del\u007F', String.raw`"bell\u0007 del\u007F"`],
  ['lone \uD800 half', String.raw`"lone \uFFFD half"`],
  ['tab\there, line\nbreak', String.raw`"tab here, line break"`],
  ['no\u00A0break\u3000space', String.raw`"no break space"`],
  ['<b>&amp;</b> /', String.raw`"<b>&amp;</b> /"`],
];

check('INFO escapes titles as JSON within printable ASCII', () => {
  const world = editingWorld({ slides: TITLE_ESCAPES.map(([title]) => new Slide([shape.title(title)])) });
  const answer = serve(world, ['INFO']);
  const titles = TITLE_ESCAPES.map(([, json]) => json).join(', ');
  const blanks = TITLE_ESCAPES.map(() => '""').join(', ');
  assert.equal(answer, `{ "response": { "titles": [ ${titles} ], "notes": [ ${blanks} ] } }\n`);
  assert.match(answer, /^[\x20-\x7E]*\n$/);
  assert.equal(JSON.parse(answer).response.titles[0], 'Say "Hi" to Zo\u00EB');
});

// ------------------------------------------------------ control commands

const SHOW_COMMANDS = ['STOP', 'PAUSE', 'RESUME', 'FIRST', 'LAST', 'GOTO 3', 'PREV', 'NEXT'];
const START_CALLS = (slides) => [
  'SlideShowSettings.StartingSlide = 1', `SlideShowSettings.EndingSlide = ${slides}`, 'SlideShowSettings.Run()',
];

// [world, request, answer, calls]: the checks in their order (application,
// presentation, slide show), then the effect of each command.
const CONTROL_CASES = [
  ['closed', 'BOOT', OK, []],
  ...['QUIT', 'OPEN deck.pptx', 'CLOSE', 'START', ...SHOW_COMMANDS]
    .map((request) => ['closed', request, NO_APPLICATION, []]),

  ['started', 'BOOT', OK, ['Application.Visible = true']],
  ['started', 'QUIT', OK, ['Application.Quit()']],
  ['started', 'OPEN deck.pptx', OK, [String.raw`Presentations.Open("C:\\Users\\presenter\\Documents\\deck.pptx")`]],
  ['started', 'CLOSE', NO_PRESENTATION, []],
  ['started', 'START', NO_PRESENTATION, []],
  ...SHOW_COMMANDS.map((request) => ['started', request, NO_SHOW, []]),

  ['editing', 'CLOSE', OK, ['Presentation.Close()']],
  ['editing', 'START', OK, START_CALLS(5)],
  ...SHOW_COMMANDS.map((request) => ['editing', request, NO_SHOW, []]),

  ['viewing', 'BOOT', OK, ['Application.Visible = true']],
  ['viewing', 'START', OK, START_CALLS(20)],
  ['viewing', 'STOP', OK, ['View.Exit()']],
  ['viewing', 'PAUSE', OK, ['View.State = 3']],
  ['viewing', 'RESUME', OK, ['View.GotoSlide(2)']],
  ['viewing', 'FIRST', OK, ['View.First()']],
  ['viewing', 'LAST', OK, ['View.Last()']],
  ['viewing', 'GOTO 3', OK, ['View.GotoSlide(3)']],
  ['viewing', 'PREV', OK, ['View.Previous()']],
  ['viewing', 'NEXT', OK, ['View.Next()']],
  ['viewing', 'CLOSE', OK, ['Presentation.Close()']],
  ['viewing', 'QUIT', OK, ['Application.Quit()']],
];
const WORLDS = { closed: closedWorld, started: startedWorld, editing: editingWorld, viewing: viewingWorld };

for (const [state, request, answer, calls] of CONTROL_CASES) {
  check(`${request} with PowerPoint ${state}`, () => {
    const world = WORLDS[state]();
    assertAnswers(world, [request], [answer]);
    assert.deepEqual(world.calls, calls);
  });
}

check('a slide show without an active presentation can be steered but not restarted', () => {
  const world = new World();
  world.startShow(world.open({ slides: plainSlides(6), windowless: true }), 2);
  assertAnswers(world, ['NEXT', 'START', 'CLOSE'], [OK, NO_PRESENTATION, NO_PRESENTATION]);
  assert.deepEqual(world.calls, ['View.Next()']);
});

const OUT_OF_RANGE = (index) =>
  failure(`SlideShowView.GotoSlide : Integer out of range. ${index} is not in the valid range of 1 to 20.`);

// The argument counts from its start: a sign, then digits; the rest is ignored.
for (const [request, call, answer] of [
  ['GOTO 12abc', 12, OK],
  ['GOTO +7', 7, OK],
  ['GOTO 007', 7, OK],
  ['GOTO 3.9', 3, OK],
  ['GOTO 20', 20, OK],
  ['GOTO 21', 21, OUT_OF_RANGE(21)],
  ['GOTO 0x10', 0, OUT_OF_RANGE(0)],
  ['GOTO -2', -2, OUT_OF_RANGE(-2)],
  ['GOTO abc', NaN, OUT_OF_RANGE(NaN)],
  ['GOTO', NaN, OUT_OF_RANGE(NaN)],
]) {
  check(`${request} calls GotoSlide(${call})`, () => {
    const world = viewingWorld();
    assertAnswers(world, [request], [answer]);
    assert.deepEqual(world.calls, [`View.GotoSlide(${call})`]);
  });
}

for (const [request, file, answer] of [
  ['OPEN deck.pptx', 'C:\\Users\\presenter\\Documents\\deck.pptx', OK],
  ['OPEN ..\\Shared\\deck.pptx', 'C:\\Users\\presenter\\Shared\\deck.pptx', OK],
  ['OPEN D:\\talks\\deck.pptx ignored words', 'D:\\talks\\deck.pptx', OK],
  ['OPEN missing.pptx', 'C:\\Users\\presenter\\Documents\\missing.pptx',
    failure('Presentations.Open : PowerPoint could not open the file.')],
]) {
  check(`${request} opens the absolute path`, () => {
    const world = startedWorld();
    assertAnswers(world, [request], [answer]);
    assert.deepEqual(world.calls, [`Presentations.Open(${JSON.stringify(file)})`]);
  });
}

check('an error raised by PowerPoint is answered and the engine serves the next request', () => {
  const world = viewingWorld({ position: 2 });
  assertAnswers(world, ['GOTO 99', 'NEXT', 'STAT'], [OUT_OF_RANGE(99), OK, status('viewing', 3, 20)]);
  assert.deepEqual(world.calls, ['View.GotoSlide(99)', 'View.Next()']);
});

check('a localised error text is escaped', () => {
  const world = viewingWorld().refuse('View.Next', 'Die Bildschirmpr\u00E4sentation ist "beendet".');
  assertAnswers(world, ['NEXT', 'PREV'],
    [String.raw`{ "error": "Die Bildschirmpr\u00E4sentation ist \"beendet\"." }`, OK]);
});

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

// ------------------------------------------------------- request lines

// [line, answer, calls] in a running slide show at slide 2 of 20.
for (const [line, answer, calls] of [
  ['{"command":"NEXT"}', OK, ['View.Next()']],
  ['NEXT', OK, ['View.Next()']],
  ['{"command":"GOTO 4"}', OK, ['View.GotoSlide(4)']],
  ['{"command":"STAT"}\r', status('viewing', 2, 20), []],
  ['STAT\r', status('viewing', 2, 20), []],
  ['GOTO\t7  extra words', OK, ['View.GotoSlide(7)']],
  ['  NEXT', OK, ['View.Next()']],
  ['{"command": "NEXT"}', String.raw`{ "error": "invalid command: {\"command\":" }`, []],
  ['{ "command":"NEXT" }', String.raw`{ "error": "invalid command: {" }`, []],
  ['{"command":"NEXT"} ', String.raw`{ "error": "invalid command: {\"command\":\"NEXT\"}" }`, []],
  ['{"command":""}', String.raw`{ "error": "invalid command: {\"command\":\"\"}" }`, []],
  ['{"Command":"NEXT"}', String.raw`{ "error": "invalid command: {\"Command\":\"NEXT\"}" }`, []],
  ['next', failure('invalid command: next'), []],
  ['exit', failure('invalid command: exit'), []],
  ['JUMP 3', failure('invalid command: JUMP'), []],
  ['toString', failure('invalid command: toString'), []],
  ['constructor', failure('invalid command: constructor'), []],
  ['   ', failure('invalid command: '), []],
]) {
  check(`request line ${JSON.stringify(line)}`, () => {
    const world = viewingWorld();
    assertAnswers(world, [line], [answer]);
    assert.deepEqual(world.calls, calls);
  });
}

// The engine stops at EXIT, an empty request or the end of its input; lines
// after the stop are not served.
for (const [lines, answers] of [
  [[], []],
  [['NEXT'], [OK]],
  [['EXIT', 'NEXT'], []],
  [['', 'NEXT'], []],
  [['{"command":"EXIT"}', 'NEXT'], []],
  [['NEXT', 'EXIT', 'NEXT'], [OK]],
  [['NEXT', 'NEXT', '', 'NEXT'], [OK, OK]],
  [['EXIT\r', 'NEXT'], []],
]) {
  check(`lines ${JSON.stringify(lines)} end the engine after ${answers.length} answer(s)`, () => {
    const world = viewingWorld();
    assertAnswers(world, lines, answers);
    assert.deepEqual(world.calls, answers.map(() => 'View.Next()'));
  });
}

runChecks();
