// The extension's page guard in a headless DOM: which fields and controls it holds, the hold and
// release of one action, the deadline, and the remedies inside each kind of editor.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const Guard = require(path.join(process.env.FL_EXTENSION_DIR, 'guard.js'));

// Timers that move only when the test says so.
function fakeTimers() {
  let now = 0;
  let next = 1;
  const due = new Map();
  return {
    setTimeout(fn, ms) { const id = next++; due.set(id, { at: now + ms, fn }); return id; },
    clearTimeout(id) { due.delete(id); },
    advance(ms) {
      now += ms;
      for (const [id, t] of [...due].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at <= now) { due.delete(id); t.fn(); }
      }
    },
    pending: () => due.size,
  };
}

// A chat page: each editor kind, a form with a Send button and a page script that records what
// it was sent (as the page's server would get it).
function chatPage() {
  const dom = new JSDOM(`<!doctype html><body>
    <form id="f"><input id="input" type="text"><button id="go">Go</button></form>
    <textarea id="textarea"></textarea>
    <div id="rich" contenteditable="true"><p>hello</p></div>
    <div role="button" id="send" aria-label="Send message"></div>
    <button id="bold" type="button">Bold</button>
    <input id="password" type="password">
    </body>`, { runScripts: 'outside-only' });
  const win = dom.window;
  const doc = win.document;
  const sent = [];
  // The page's own handlers: Enter in the textarea or the editor sends, the div button sends,
  // the form's submission sends.
  for (const id of ['textarea', 'rich']) {
    doc.getElementById(id).addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); sent.push([id, read(doc, id)]); }
    });
  }
  doc.getElementById('send').addEventListener('click', () => sent.push(['send', read(doc, 'textarea')]));
  doc.getElementById('f').addEventListener('submit', (e) => { e.preventDefault(); sent.push(['form', read(doc, 'input')]); });
  const trusted = new WeakSet();
  const timers = fakeTimers();
  const asked = [];
  const reports = [];
  const guard = Guard.install(win, {
    send: (r) => asked.push(r), timers, isTrusted: (e) => trusted.has(e), report: (r) => reports.push(r),
  });
  // What the user does: events the browser would mark trusted.
  const user = {
    enter(id, extra = {}) {
      const e = new win.KeyboardEvent('keydown', Object.assign({ key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true, cancelable: true }, extra));
      trusted.add(e);
      return doc.getElementById(id).dispatchEvent(e);
    },
    click(id) {
      const el = doc.getElementById(id);
      el.focus && el.focus();
      const e = new win.MouseEvent('click', { bubbles: true, cancelable: true });
      trusted.add(e);
      return el.dispatchEvent(e);
    },
    focus(id) {
      const e = new win.FocusEvent('focusin', { bubbles: true });
      trusted.add(e);
      doc.getElementById(id).dispatchEvent(e);
    },
  };
  return { dom, win, doc, sent, guard, timers, asked, reports, user };
}

function read(doc, id) {
  const el = doc.getElementById(id);
  return 'value' in el && el.localName !== 'div' ? el.value : el.textContent;
}

function type(doc, id, text) {
  const el = doc.getElementById(id);
  if (el.localName === 'div') el.textContent = text;
  else el.value = text;
}

test('the editor kinds it reads and the controls it takes for Send', () => {
  const { doc } = chatPage();
  doc.body.insertAdjacentHTML('beforeend', `
    <input id="search" type="search"><input id="ro" readonly><input id="check" type="checkbox">
    <div contenteditable="true"><span id="inner">x</span><b contenteditable="false"><i id="off">y</i></b></div>
    <button id="icon" title="Send"><svg id="svg"></svg></button>`);
  const kinds = {
    textarea: 'textarea', input: 'input', search: 'input', rich: 'contenteditable', inner: 'contenteditable',
    password: null, ro: null, check: null, off: null, bold: null,
  };
  for (const [id, kind] of Object.entries(kinds)) assert.equal(Guard.editorKind(doc.getElementById(id)), kind, id);
  const controls = { go: 'go', send: 'send', icon: 'icon', svg: 'icon', bold: null, textarea: null };
  for (const [id, control] of Object.entries(controls)) {
    const found = Guard.sendControlAt(doc.getElementById(id));
    assert.equal(found ? found.id : null, control, id);
  }
});

test('a clean answer releases the held Enter exactly once, in each editor kind', () => {
  for (const id of ['textarea', 'rich', 'input']) {
    const { doc, sent, guard, asked, user, timers } = chatPage();
    type(doc, id, 'see you at 5');
    assert.equal(user.enter(id), false, `${id}: the Enter is held`);
    assert.deepEqual(sent, [], `${id}: the page saw nothing yet`);
    assert.equal(asked.length, 1);
    assert.deepEqual({ trigger: asked[0].trigger, text: asked[0].text }, { trigger: 'enter', text: 'see you at 5' });
    assert.equal(guard.state(), 'asking');
    guard.answer({ id: asked[0].id, verdict: 'clean' });
    // A late duplicate, and the deadline passing, change nothing.
    guard.answer({ id: asked[0].id, verdict: 'clean' });
    timers.advance(10000);
    assert.deepEqual(sent, [[id === 'input' ? 'form' : id, 'see you at 5']], id);
    assert.equal(guard.state(), 'idle');
  }
});

test('the deadline releases the action once when the agent does not answer, and a late answer is ignored', () => {
  const { doc, sent, guard, asked, user, timers, reports } = chatPage();
  type(doc, 'textarea', 'slow agent');
  user.enter('textarea');
  timers.advance(Guard.DEADLINE_MS - 1);
  assert.deepEqual(sent, []);
  timers.advance(1);
  assert.deepEqual(sent, [['textarea', 'slow agent']]);
  guard.answer({ id: asked[0].id, verdict: 'violation', remedy: 'replace', text: 'late' });
  guard.answer({ id: asked[0].id, verdict: 'clean' });
  assert.deepEqual(sent, [['textarea', 'slow agent']]);
  assert.equal(read(doc, 'textarea'), 'slow agent');
  assert.deepEqual(reports.map((r) => r.outcome), ['deadline']);
});

test('an open prompt keeps the action held past the deadline until the user chose', () => {
  const { doc, sent, guard, asked, user, timers } = chatPage();
  type(doc, 'textarea', 'token ghp_abc');
  user.enter('textarea');
  guard.answer({ id: asked[0].id, verdict: 'pending' });
  assert.equal(timers.pending(), 0);
  timers.advance(60000);
  assert.equal(guard.state(), 'prompting');
  // Enter again while it waits is the same action: held, not asked twice.
  assert.equal(user.enter('textarea'), false);
  assert.equal(asked.length, 1);
  guard.answer({ id: asked[0].id, verdict: 'violation', remedy: 'keep' });
  assert.deepEqual(sent, []);
  assert.equal(read(doc, 'textarea'), 'token ghp_abc');
  assert.equal(guard.state(), 'idle');
});

test('a replacement is applied inside each editor kind with input events, verified, and nothing is sent', () => {
  for (const id of ['textarea', 'input', 'rich']) {
    const { doc, sent, guard, asked, user, reports } = chatPage();
    const inputs = [];
    doc.getElementById(id).addEventListener('input', (e) => inputs.push(e.inputType));
    type(doc, id, 'key sk_live_1234567890abcdef');
    user.enter(id);
    guard.answer({ id: asked[0].id, verdict: 'pending' });
    guard.answer({ id: asked[0].id, verdict: 'violation', remedy: 'replace', text: 'key [REDACTED]' });
    assert.equal(read(doc, id), 'key [REDACTED]', id);
    assert.deepEqual(inputs, ['insertReplacementText'], id);
    assert.deepEqual(sent, [], id);
    assert.deepEqual(reports.map((r) => r.outcome), ['replaced', 'verified'], id);
  }
});

test('an editor that takes the replacement itself through beforeinput is left to do it', () => {
  const { doc, guard, asked, user, reports } = chatPage();
  const rich = doc.getElementById('rich');
  rich.addEventListener('beforeinput', (e) => {
    e.preventDefault();
    rich.innerHTML = `<p>${e.data}</p>`;
  });
  type(doc, 'rich', 'secret');
  user.enter('rich');
  guard.answer({ id: asked[0].id, verdict: 'violation', remedy: 'replace', text: 'redacted' });
  assert.equal(rich.innerHTML, '<p>redacted</p>');
  assert.deepEqual(reports.map((r) => r.outcome), ['replaced', 'verified']);
});

test('an editor that refuses the replacement is reported unverified', () => {
  const { doc, guard, asked, user, reports } = chatPage();
  const rich = doc.getElementById('rich');
  // Keeps its text in a model of its own and cancels every change it does not make itself.
  rich.addEventListener('beforeinput', (e) => e.preventDefault());
  type(doc, 'rich', 'secret');
  user.enter('rich');
  guard.answer({ id: asked[0].id, verdict: 'violation', remedy: 'replace', text: 'redacted' });
  assert.deepEqual(reports.map((r) => r.outcome), ['replaced', 'unverified']);
  // Its text is not written under it.
  assert.equal(rich.textContent, 'secret');
});

test('a click on Send is held with the field it sends and released as one click', () => {
  const { doc, sent, guard, asked, user } = chatPage();
  type(doc, 'textarea', 'lunch?');
  user.focus('textarea');
  assert.equal(user.click('send'), false);
  assert.deepEqual(sent, []);
  assert.deepEqual({ trigger: asked[0].trigger, text: asked[0].text }, { trigger: 'click', text: 'lunch?' });
  guard.answer({ id: asked[0].id, verdict: 'clean' });
  assert.deepEqual(sent, [['send', 'lunch?']]);
  // The form's own button sends the form's field.
  type(doc, 'input', 'form text');
  user.click('go');
  assert.equal(asked[1].text, 'form text');
  guard.answer({ id: asked[1].id, verdict: 'clean' });
  assert.deepEqual(sent, [['send', 'lunch?'], ['form', 'form text']]);
});

test('what it leaves alone: Shift+Enter, composition, empty fields, other buttons, and the page\'s own events', () => {
  const { win, doc, sent, asked, user } = chatPage();
  type(doc, 'textarea', 'line one');
  assert.equal(user.enter('textarea', { shiftKey: true }), true);
  assert.equal(user.enter('textarea', { isComposing: true }), true);
  user.focus('textarea');
  assert.equal(user.click('bold'), true);
  type(doc, 'textarea', '   ');
  assert.equal(user.enter('textarea'), false, 'the page itself cancels Enter here');
  assert.deepEqual(sent, [['textarea', '   ']]);
  // A page script's synthetic Enter and click are not the user's: not held, not asked.
  type(doc, 'textarea', 'page made this');
  doc.getElementById('textarea').dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  doc.getElementById('send').click();
  assert.equal(asked.length, 0);
});

test('the page cannot see the held event nor the agent\'s answer', () => {
  const { win, doc, guard, asked, user } = chatPage();
  const seen = [];
  // The page listens as early as it can, after our window capture listener.
  win.addEventListener('keydown', (e) => seen.push(e.isTrusted === false ? 'synthetic' : 'user'), true);
  type(doc, 'textarea', 'hello');
  user.enter('textarea');
  assert.deepEqual(seen, []);
  // Our state lives in the guard's closure, not on the page's window or DOM.
  assert.equal(win.FerrowlineGuard, undefined);
  assert.ok(!doc.documentElement.outerHTML.includes(asked[0].id));
  guard.answer({ id: asked[0].id, verdict: 'clean' });
  assert.equal(seen.length, 1);
});
