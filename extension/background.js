// The extension's one channel to the agent: a native-messaging port to ferrowline-native-host,
// opened when the browser starts the extension (which also tells the agent that this browser's
// pages are protected from inside). Page frames ask through runtime messaging; only our own
// content scripts are answered.
'use strict';

const ext = globalThis.browser || globalThis.chrome;
const HOST_NAME = 'com.ferrowline.native_host';
const PROTOCOL_VERSION = 1;
// Under the host's 1 MiB message bound once JSON-escaped (each UTF-16 unit is at most 6 bytes).
const MAX_TEXT_CHARS = 512 * 1024;
const ID_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;
const MAX_WAITING = 32;
// How long a page has to say what became of a replacement (the agent waits a little longer).
const OUTCOME_WINDOW_MS = 5000;

let port = null;
// Scan id -> { tabId, frameId, respond, pending }
const waiting = new Map();
// Scan id -> { tabId, frameId, at }: replacements handed to a frame whose outcome the host awaits.
const replaced = new Map();

function forgetStaleReplacements(now) {
  for (const [id, r] of replaced) {
    if (now - r.at > OUTCOME_WINDOW_MS) replaced.delete(id);
  }
  // Oldest first: a Map iterates in insertion order.
  while (replaced.size >= MAX_WAITING) replaced.delete(replaced.keys().next().value);
}

// Passes a frame's word on its replacement to the host, once, and only from the frame that got it.
function onOutcome(message, sender) {
  const { id, outcome } = message;
  if (typeof id !== 'string' || (outcome !== 'verified' && outcome !== 'unverified')) return;
  const r = replaced.get(id);
  if (!r || r.tabId !== sender.tab.id || r.frameId !== sender.frameId) return;
  replaced.delete(id);
  if (Date.now() - r.at > OUTCOME_WINDOW_MS || !port) return;
  port.postMessage({ v: PROTOCOL_VERSION, type: 'outcome', id, outcome });
}

function connect() {
  if (port) return port;
  try {
    port = ext.runtime.connectNative(HOST_NAME);
  } catch (e) {
    port = null;
    return null;
  }
  port.onMessage.addListener(onHostMessage);
  port.onDisconnect.addListener(() => {
    port = null;
    replaced.clear();
    // What was asked and not answered: let go, unless the agent had found something.
    for (const [id, w] of waiting) {
      w.respond(w.pending ? { v: PROTOCOL_VERSION, id, verdict: 'violation', remedy: 'keep', reason: 'host-gone' }
        : { v: PROTOCOL_VERSION, id, verdict: 'clean', reason: 'host-gone' });
    }
    waiting.clear();
  });
  port.postMessage({ v: PROTOCOL_VERSION, type: 'hello', version: ext.runtime.getManifest().version });
  return port;
}

function onHostMessage(message) {
  if (!message || typeof message !== 'object' || message.type === 'ready') return;
  const w = waiting.get(message.id);
  if (!w) return;
  if (message.verdict === 'pending') {
    w.pending = true;
    ext.tabs.sendMessage(w.tabId, { type: 'pending', id: message.id }, { frameId: w.frameId });
    return;
  }
  waiting.delete(message.id);
  if (message.verdict === 'violation' && message.remedy === 'replace') {
    const now = Date.now();
    forgetStaleReplacements(now);
    replaced.set(message.id, { tabId: w.tabId, frameId: w.frameId, at: now });
  }
  w.respond(message);
}

ext.runtime.onMessage.addListener((message, sender, respond) => {
  // Our own content scripts only, from a page's tab.
  if (sender.id !== ext.runtime.id || !sender.tab || !message) return false;
  if (message.type === 'outcome') {
    onOutcome(message, sender);
    return false;
  }
  if (message.type !== 'scan') return false;
  const { id, trigger, text } = message;
  if (typeof id !== 'string' || !ID_PATTERN.test(id) || (trigger !== 'enter' && trigger !== 'click') ||
      typeof text !== 'string') {
    return false;
  }
  if (text.length > MAX_TEXT_CHARS || waiting.size >= MAX_WAITING || waiting.has(id)) {
    respond({ v: PROTOCOL_VERSION, id, verdict: 'clean', reason: 'not-checked' });
    return false;
  }
  const p = connect();
  if (!p) {
    respond({ v: PROTOCOL_VERSION, id, verdict: 'clean', reason: 'host-absent' });
    return false;
  }
  waiting.set(id, { tabId: sender.tab.id, frameId: sender.frameId, respond, pending: false });
  p.postMessage({ v: PROTOCOL_VERSION, type: 'scan', id, trigger, text });
  // The answer comes later.
  return true;
});

connect();
