// The extension's background against a recording stand-in of the browser's extension API: who
// it answers, what it hands the host, and what a lost host means for the pages that wait.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE = fs.readFileSync(path.join(process.env.FL_EXTENSION_DIR, 'background.js'), 'utf8');
const OWN_ID = 'doaallkdmiekimekamceigjhbhnhlpcm';

// Messages cross the browser's boundaries serialised, as here (which also takes them out of the
// background's own realm).
const wire = (m) => JSON.parse(JSON.stringify(m));

function listeners() {
  const list = [];
  return { addListener: (fn) => list.push(fn), fire: (...args) => list.map((fn) => fn(...args)), list };
}

// Starts the background in a fresh context; `connectable` false makes connectNative throw.
function startBackground({ connectable = true } = {}) {
  const hosts = [];
  const tabMessages = [];
  const onMessage = listeners();
  const chrome = {
    runtime: {
      id: OWN_ID,
      getManifest: () => ({ version: '1.2.3' }),
      onMessage,
      connectNative(name) {
        if (!connectable) throw new Error('Specified native messaging host not found.');
        const host = { name, posted: [], onMessage: listeners(), onDisconnect: listeners() };
        host.postMessage = (m) => host.posted.push(wire(m));
        hosts.push(host);
        return host;
      },
    },
    tabs: { sendMessage: (tabId, message, options) => tabMessages.push(wire({ tabId, message, options })) },
  };
  vm.runInNewContext(SOURCE, { chrome, globalThis: { chrome } });
  // A page frame's content script asks; the answer, when there is one, is recorded.
  function ask(message, sender = { id: OWN_ID, tab: { id: 7 }, frameId: 3 }) {
    const answers = [];
    const [keepsChannel] = onMessage.fire(message, sender, (a) => answers.push(wire(a)));
    return { answers, keepsChannel };
  }
  return { hosts, tabMessages, ask };
}

const scan = (id, text = 'hello') => ({ type: 'scan', id, trigger: 'enter', text });

test('on start it connects to the host and says hello with its version', () => {
  const { hosts } = startBackground();
  assert.equal(hosts.length, 1);
  assert.equal(hosts[0].name, 'com.ferrowline.native_host');
  assert.deepEqual(hosts[0].posted, [{ v: 1, type: 'hello', version: '1.2.3' }]);
});

test('a scan goes to the host and its answers back to the frame that asked', () => {
  const { hosts, tabMessages, ask } = startBackground();
  const asked = ask(scan('s1-abc', 'token'));
  assert.equal(asked.keepsChannel, true);
  assert.deepEqual(hosts[0].posted[1], { v: 1, type: 'scan', id: 's1-abc', trigger: 'enter', text: 'token' });
  hosts[0].onMessage.fire({ v: 1, id: 's1-abc', verdict: 'pending' });
  assert.deepEqual(tabMessages, [{ tabId: 7, message: { type: 'pending', id: 's1-abc' }, options: { frameId: 3 } }]);
  assert.deepEqual(asked.answers, []);
  hosts[0].onMessage.fire({ v: 1, id: 's1-abc', verdict: 'violation', remedy: 'keep' });
  assert.deepEqual(asked.answers, [{ v: 1, id: 's1-abc', verdict: 'violation', remedy: 'keep' }]);
  // An answer for nobody, or a second one, goes nowhere.
  hosts[0].onMessage.fire({ v: 1, id: 's1-abc', verdict: 'clean' });
  assert.equal(asked.answers.length, 1);
});

test('what it does not pass to the host', () => {
  const { hosts, ask } = startBackground();
  const refused = [
    ['another extension', scan('a'), { id: 'someone-else', tab: { id: 1 }, frameId: 0 }],
    ['not from a tab', scan('a'), { id: OWN_ID }],
    ['an id the host refuses', scan('a b'), undefined],
    ['an id too long', scan('x'.repeat(65)), undefined],
    ['another trigger', { type: 'scan', id: 'a', trigger: 'paste', text: 'x' }, undefined],
    ['a text of another kind', { type: 'scan', id: 'a', trigger: 'enter', text: 5 }, undefined],
    ['another type', { type: 'open', url: 'https://example.com' }, undefined],
  ];
  for (const [name, message, sender] of refused) {
    const asked = ask(message, sender);
    assert.equal(asked.keepsChannel, false, name);
    assert.deepEqual(asked.answers, [], name);
  }
  assert.equal(hosts[0].posted.length, 1, 'only the hello');
});

test('a text beyond the host\'s bound, or a flood of waiting scans, is let go unchecked without reaching the host', () => {
  const { hosts, ask } = startBackground();
  assert.equal(ask(scan('big', 'x'.repeat(512 * 1024 + 1))).answers[0].reason, 'not-checked');
  for (let i = 0; i < 32; i++) ask(scan(`w${i}`));
  assert.equal(ask(scan('w32')).answers[0].reason, 'not-checked');
  // The same id twice while waiting is refused too.
  assert.equal(ask(scan('w0')).answers[0].reason, 'not-checked');
  assert.equal(hosts[0].posted.length, 1 + 32);
});

test('a host that goes away answers every waiting page: let go, unless the agent had found something', () => {
  const { hosts, ask } = startBackground();
  const clean = ask(scan('c1'));
  const found = ask(scan('p1'));
  hosts[0].onMessage.fire({ v: 1, id: 'p1', verdict: 'pending' });
  hosts[0].onDisconnect.fire();
  assert.equal(clean.answers[0].verdict, 'clean');
  assert.deepEqual(found.answers[0], { v: 1, id: 'p1', verdict: 'violation', remedy: 'keep', reason: 'host-gone' });
  // The next scan starts a new host.
  ask(scan('n1'));
  assert.equal(hosts.length, 2);
});

test('without a host installed every scan is let go at once', () => {
  const { ask } = startBackground({ connectable: false });
  assert.deepEqual(ask(scan('x1')).answers, [{ v: 1, id: 'x1', verdict: 'clean', reason: 'host-absent' }]);
});

test('a frame\'s word on its replacement goes to the host once, and only from the frame that got it', () => {
  const { hosts, ask } = startBackground();
  const frame = { id: OWN_ID, tab: { id: 7 }, frameId: 3 };
  ask(scan('r1', 'key sk_live'), frame);
  ask(scan('k1', 'key sk_live'), frame);
  hosts[0].onMessage.fire({ v: 1, id: 'r1', verdict: 'violation', remedy: 'replace', text: 'key [REDACTED]' });
  hosts[0].onMessage.fire({ v: 1, id: 'k1', verdict: 'violation', remedy: 'keep' });
  const before = hosts[0].posted.length;
  const refused = [
    ['another frame of the tab', { type: 'outcome', id: 'r1', outcome: 'verified' }, { id: OWN_ID, tab: { id: 7 }, frameId: 4 }],
    ['another tab', { type: 'outcome', id: 'r1', outcome: 'verified' }, { id: OWN_ID, tab: { id: 8 }, frameId: 3 }],
    ['another extension', { type: 'outcome', id: 'r1', outcome: 'verified' }, { id: 'someone-else', tab: { id: 7 }, frameId: 3 }],
    ['a word the host does not know', { type: 'outcome', id: 'r1', outcome: 'maybe' }, frame],
    ['an id that got no replacement', { type: 'outcome', id: 'k1', outcome: 'verified' }, frame],
    ['an id never asked', { type: 'outcome', id: 'zz', outcome: 'verified' }, frame],
  ];
  for (const [name, message, sender] of refused) {
    const asked = ask(message, sender);
    assert.equal(asked.keepsChannel, false, name);
    assert.equal(hosts[0].posted.length, before, name);
  }
  ask({ type: 'outcome', id: 'r1', outcome: 'unverified' }, frame);
  assert.deepEqual(hosts[0].posted.slice(before), [{ v: 1, type: 'outcome', id: 'r1', outcome: 'unverified' }]);
  // A second word for the same replacement goes nowhere.
  ask({ type: 'outcome', id: 'r1', outcome: 'verified' }, frame);
  assert.equal(hosts[0].posted.length, before + 1);
});

test('replacements awaiting their outcome stay bounded: the oldest is forgotten first', () => {
  const { hosts, ask } = startBackground();
  for (let i = 0; i < 40; i++) {
    ask(scan(`r${i}`));
    hosts[0].onMessage.fire({ v: 1, id: `r${i}`, verdict: 'violation', remedy: 'replace', text: 'x' });
  }
  const before = hosts[0].posted.length;
  ask({ type: 'outcome', id: 'r0', outcome: 'verified' });
  assert.equal(hosts[0].posted.length, before, 'the oldest was forgotten');
  ask({ type: 'outcome', id: 'r39', outcome: 'verified' });
  assert.deepEqual(hosts[0].posted[before], { v: 1, type: 'outcome', id: 'r39', outcome: 'verified' });
});
