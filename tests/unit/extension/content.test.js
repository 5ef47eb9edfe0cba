// The content script's wiring between the page guard and the background: which of the guard's
// reports reach the agent, and in what form.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE = fs.readFileSync(path.join(process.env.FL_EXTENSION_DIR, 'content.js'), 'utf8');

// Runs content.js against a stand-in guard that hands back the options it was installed with.
function startContent({ sendThrows = false } = {}) {
  const sent = [];
  let options = null;
  const chrome = {
    runtime: {
      id: 'own',
      sendMessage(message) {
        if (sendThrows) throw new Error('Extension context invalidated.');
        sent.push(JSON.parse(JSON.stringify(message)));
        return Promise.resolve(undefined);
      },
      onMessage: { addListener() {} },
    },
  };
  const FerrowlineGuard = { install: (win, o) => { options = o; return { answer() {} }; } };
  const sandbox = { chrome, FerrowlineGuard, window: {} };
  sandbox.globalThis = sandbox;
  vm.runInNewContext(SOURCE, sandbox);
  return { sent, options };
}

test('only the outcome of a replacement goes back, as an outcome message for its scan', () => {
  const { sent, options } = startContent();
  for (const outcome of ['released', 'deadline', 'kept', 'replaced']) options.report({ id: 's1-a', outcome });
  assert.deepEqual(sent, []);
  options.report({ id: 's1-a', outcome: 'unverified' });
  options.report({ id: 's2-b', outcome: 'verified' });
  assert.deepEqual(sent, [
    { type: 'outcome', id: 's1-a', outcome: 'unverified' },
    { type: 'outcome', id: 's2-b', outcome: 'verified' },
  ]);
});

test('an extension reloaded under the page makes the report fail quietly', () => {
  const { options } = startContent({ sendThrows: true });
  assert.doesNotThrow(() => options.report({ id: 's1-a', outcome: 'verified' }));
});
