// Runs the SVG import script, the very file the bridge embeds, against a scripted stand-in of
// Illustrator's scripting DOM, and checks its answers and what it leaves behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const SCRIPT = readFileSync(new URL('./import_svg.js', import.meta.url), 'utf8');

// The script text for a path, escaped as the bridge escapes it: backslashes become "/", then
// double quotes are escaped.
function scriptFor(path) {
  const escaped = path.replace(/\\/g, '/').replace(/"/g, '\\"');
  return SCRIPT.replace('__SVG_PATH__', () => escaped);
}

class Item {
  constructor(name, { hidden = false, locked = false } = {}) {
    this.name = name;
    this.hidden = hidden;
    this.locked = locked;
  }
}

// A stand-in of Illustrator's application object. `svgs` maps a path to what opening it
// gives: { items: [...], layers: n } or { fails: 'message' }.
function illustrator({ svgs = {}, faults = {} } = {}) {
  const state = {
    level: 'DISPLAYALERTS',
    documents: [],
    active: null,
    clipboard: null,
    menu: [],
    opened: [],
    levelWrites: [],
  };
  const fault = (name) => {
    if (faults[name]) throw new Error(faults[name]);
  };

  class Document {
    constructor(name, items = [], layers = 1) {
      this.name = name;
      this.items = items;
      this.layers = { length: layers };
      this._selection = [];
    }
    get selection() {
      return this._selection;
    }
    set selection(value) {
      this._selection = value === null ? [] : value;
    }
    close(option) {
      fault('close');
      assert.equal(option, 'DONOTSAVECHANGES');
      state.documents = state.documents.filter((d) => d !== this);
    }
  }

  const target = new Document('Poster.ai', [new Item('existing')]);
  target.selection = [target.items[0]];
  state.documents.push(target);
  state.active = target;

  function pasteInto(doc) {
    if (faults.pasteNothing) {
      doc.selection = [];
      return;
    }
    const pasted = state.clipboard.map((i) => new Item(i.name));
    doc.items.push(...pasted);
    doc.selection = pasted;
  }

  const app = {
    get userInteractionLevel() {
      return state.level;
    },
    set userInteractionLevel(value) {
      state.levelWrites.push(value);
      if (faults.level) throw new Error('cannot change the alert level');
      state.level = value;
    },
    get activeDocument() {
      if (!state.active) throw new Error('There is no document.');
      return state.active;
    },
    set activeDocument(doc) {
      assert.ok(state.documents.includes(doc), 'activating a document that is not open');
      state.active = doc;
    },
    open(file) {
      state.opened.push(file.path);
      const svg = svgs[file.path];
      if (!svg) throw new Error(`File not found: ${file.path}`);
      if (svg.fails) throw new Error(svg.fails);
      const doc = new Document(file.path, svg.items.map((i) => (i instanceof Item ? i : new Item(i))), svg.layers ?? 1);
      state.documents.push(doc);
      state.active = doc;
      return doc;
    },
    executeMenuCommand(name) {
      state.menu.push(name);
      fault(name);
      const doc = state.active;
      if (name === 'unlockAll') doc.items.forEach((i) => (i.locked = false));
      if (name === 'showAll') doc.items.forEach((i) => (i.hidden = false));
      if (name === 'selectall') doc.selection = doc.items.filter((i) => !i.hidden && !i.locked);
      if (name === 'pasteInPlace') pasteInto(doc);
      if (name === 'group') {
        const group = new Item('group');
        group.members = doc.selection;
        doc.items = doc.items.filter((i) => !doc.selection.includes(i)).concat([group]);
        doc.selection = [group];
      }
    },
    copy() {
      fault('copy');
      state.clipboard = state.active.selection.slice();
    },
    paste() {
      state.menu.push('paste');
      pasteInto(state.active);
    },
  };

  class File {
    constructor(path) {
      this.path = path;
    }
  }

  const context = vm.createContext({
    app,
    File,
    UserInteractionLevel: { DONTDISPLAYALERTS: 'DONTDISPLAYALERTS', DISPLAYALERTS: 'DISPLAYALERTS' },
    SaveOptions: { DONOTSAVECHANGES: 'DONOTSAVECHANGES' },
  });
  const run = (path) => vm.runInContext(scriptFor(path), context);
  return { run, state, target };
}

function assertLeftTidy(ai) {
  assert.deepEqual(ai.state.documents, [ai.target], 'only the target document stays open');
  assert.equal(ai.state.active, ai.target, 'the target document is active again');
  assert.equal(ai.state.level, 'DISPLAYALERTS', 'the alert level is restored');
}

test('several items are pasted in place as one selected group', () => {
  const ai = illustrator({ svgs: { '/r/five.svg': { items: ['a', 'b', 'c', 'd', 'e'] } } });
  assert.equal(ai.run('/r/five.svg'), 'ok');
  assertLeftTidy(ai);
  assert.deepEqual(ai.state.levelWrites, ['DONTDISPLAYALERTS', 'DISPLAYALERTS']);
  assert.equal(ai.target.selection.length, 1);
  assert.equal(ai.target.selection[0].name, 'group');
  assert.deepEqual(ai.target.selection[0].members.map((i) => i.name), ['a', 'b', 'c', 'd', 'e']);
  assert.deepEqual(ai.target.items.map((i) => i.name), ['existing', 'group']);
  assert.deepEqual(ai.state.menu, ['unlockAll', 'showAll', 'selectall', 'pasteInPlace', 'group']);
});

test('a single item is pasted and selected without a group', () => {
  const ai = illustrator({ svgs: { '/r/one.svg': { items: ['only'] } } });
  assert.equal(ai.run('/r/one.svg'), 'ok');
  assertLeftTidy(ai);
  assert.deepEqual(ai.target.selection.map((i) => i.name), ['only']);
  assert.ok(!ai.state.menu.includes('group'));
});

test('hidden and locked artwork is imported too', () => {
  const items = [new Item('hidden', { hidden: true }), new Item('locked', { locked: true })];
  const ai = illustrator({ svgs: { '/r/h.svg': { items } } });
  assert.equal(ai.run('/r/h.svg'), 'ok');
  assert.deepEqual(ai.target.selection[0].members.map((i) => i.name), ['hidden', 'locked']);
});

test('an SVG with nothing to select answers empty with its layer count', () => {
  const ai = illustrator({ svgs: { '/r/empty.svg': { items: [], layers: 1 } } });
  assert.equal(ai.run('/r/empty.svg'), 'empty: nothing selected in the opened SVG (layers=1)');
  assertLeftTidy(ai);
  assert.equal(ai.state.clipboard, null, 'nothing was copied');
  assert.deepEqual(ai.target.items.map((i) => i.name), ['existing']);
});

test('a paste that selects nothing answers empty', () => {
  const ai = illustrator({ svgs: { '/r/a.svg': { items: ['a', 'b'] } }, faults: { pasteNothing: true } });
  assert.equal(ai.run('/r/a.svg'), 'empty: paste produced nothing');
  assertLeftTidy(ai);
});

test('pasting falls back to a plain paste when paste in place fails', () => {
  const ai = illustrator({ svgs: { '/r/a.svg': { items: ['a'] } }, faults: { pasteInPlace: 'no such command' } });
  assert.equal(ai.run('/r/a.svg'), 'ok');
  assert.deepEqual(ai.state.menu.slice(-2), ['pasteInPlace', 'paste']);
  assert.deepEqual(ai.target.selection.map((i) => i.name), ['a']);
});

test('failing unlock and show commands are ignored', () => {
  const ai = illustrator({ svgs: { '/r/a.svg': { items: ['a'] } }, faults: { unlockAll: 'x', showAll: 'y' } });
  assert.equal(ai.run('/r/a.svg'), 'ok');
});

test('a file that fails to open answers error with at most 200 characters of the failure', () => {
  const long = 'Illustrator could not read this file because '.padEnd(260, 'x');
  const ai = illustrator({ svgs: { '/r/bad.svg': { fails: long } } });
  assert.equal(ai.run('/r/bad.svg'), 'error: ' + long.substring(0, 200));
  assertLeftTidy(ai);
});

test('a failure after opening closes the opened document and reactivates the target', () => {
  const ai = illustrator({ svgs: { '/r/a.svg': { items: ['a'] } }, faults: { copy: 'clipboard busy' } });
  assert.equal(ai.run('/r/a.svg'), 'error: clipboard busy');
  assertLeftTidy(ai);
});

test('an alert level that cannot be changed does not stop the import', () => {
  const ai = illustrator({ svgs: { '/r/a.svg': { items: ['a'] } }, faults: { level: true } });
  assert.equal(ai.run('/r/a.svg'), 'ok');
  assert.deepEqual(ai.state.levelWrites, ['DONTDISPLAYALERTS', 'DISPLAYALERTS']);
});

test('paths keep quotes and letters and lose their backslashes as the bridge writes them', () => {
  const cases = [
    ['C:\\Users\\Ana\\Vellora\\r\u00e9sultat 1.svg', 'C:/Users/Ana/Vellora/r\u00e9sultat 1.svg'],
    ['/home/ana/say "hi".svg', '/home/ana/say "hi".svg'],
    ["/home/ana/it's.svg", "/home/ana/it's.svg"],
  ];
  for (const [given, opened] of cases) {
    const ai = illustrator({ svgs: { [opened]: { items: ['a'] } } });
    assert.equal(ai.run(given), 'ok', given);
    assert.deepEqual(ai.state.opened, [opened]);
  }
});

test('the script is written in the language level Illustrator runs', () => {
  const code = SCRIPT.replace(/\/\/.*$/gm, '').replace(/"(?:[^"\\]|\\.)*"/g, '""');
  for (const later of [/\blet\b/, /\bconst\b/, /=>/, /`/, /\bclass\b/, /\.\.\./]) {
    assert.ok(!later.test(code), `uses ${later}`);
  }
});
