// The page side of the extension: holds Enter (without Shift) in a text field and a click on
// the page's send control, reads the field's text and waits for the agent's verdict.
//
// Runs in the content script's isolated world: the page's own scripts share the DOM with us but
// not our variables, so they cannot read what the agent answered. Only events the user made
// (isTrusted) are held; a page that synthesises events cannot make us ask anything.
//
// Plain script, no build step: the browser loads it before content.js; tests load it in a
// headless DOM through module.exports.
(function (root) {
  'use strict';

  const DEADLINE_MS = 2500;
  // The agent takes no more than this; a longer field goes out unchecked, as the agent would let it.
  const MAX_TEXT_CHARS = 512 * 1024;
  const TEXT_INPUT_TYPES = new Set(['', 'text', 'search', 'email', 'url', 'tel']);
  const SEND_WORDS = /\b(send|submit|post|reply|senden|envoyer|enviar|invia)\b/i;

  // Which kind of editor an element is, or null when it holds no text the user types.
  function editorKind(el) {
    if (!el || el.nodeType !== 1) return null;
    const tag = el.localName;
    if (tag === 'textarea') return el.readOnly || el.disabled ? null : 'textarea';
    if (tag === 'input') {
      const type = (el.getAttribute('type') || '').toLowerCase();
      return TEXT_INPUT_TYPES.has(type) && !el.readOnly && !el.disabled ? 'input' : null;
    }
    const host = editableHost(el);
    return host ? 'contenteditable' : null;
  }

  // The outermost element of a contenteditable editor that holds `el`.
  function editableHost(el) {
    let host = null;
    for (let node = el; node && node.nodeType === 1; node = node.parentElement) {
      const v = node.getAttribute('contenteditable');
      if (v === '' || v === 'true' || v === 'plaintext-only') host = node;
      else if (v === 'false') break;
    }
    return host;
  }

  function fieldOf(el) {
    const kind = editorKind(el);
    if (!kind) return null;
    return { kind, element: kind === 'contenteditable' ? editableHost(el) : el };
  }

  function readText(field) {
    if (field.kind !== 'contenteditable') return field.element.value;
    const el = field.element;
    // innerText keeps the line breaks the user sees; a DOM without layout has only textContent.
    // Block elements end in a line break of their own in some browsers (Firefox): not the user's.
    const text = typeof el.innerText === 'string' ? el.innerText : el.textContent;
    return text.replace(/\n+$/, '');
  }

  // Text as two editors may render the same content: non-breaking spaces and trailing newlines.
  function normalised(text) {
    return String(text).replace(/\u00a0/g, ' ').replace(/\r\n/g, '\n').replace(/\n+$/, '');
  }

  function labelOf(el) {
    return [el.getAttribute('aria-label'), el.getAttribute('title'), el.getAttribute('data-testid'),
      el.localName === 'input' ? el.value : el.textContent].filter(Boolean).join(' ');
  }

  // The page's send control at `target`, when it is one.
  function sendControlAt(target) {
    if (!target || !target.closest) return null;
    const control = target.closest('button, [role="button"], input[type="submit"], input[type="button"]');
    if (!control || control.disabled) return null;
    const type = (control.getAttribute('type') || '').toLowerCase();
    const submits = control.localName === 'button' ? type === '' || type === 'submit' : type === 'submit';
    if (submits && control.form) return control;
    return SEND_WORDS.test(labelOf(control)) ? control : null;
  }

  // Replaces the field's whole text the way its editor expects: the browser's own insertion
  // (which fires beforeinput and input as typing does), else the value setter and an input
  // event; then reads it back.
  function replaceText(win, field, text) {
    const doc = win.document;
    const el = field.element;
    el.focus();
    let inserted = false;
    if (field.kind === 'contenteditable') {
      const selectAll = () => {
        const range = doc.createRange();
        range.selectNodeContents(el);
        const selection = win.getSelection();
        selection.removeAllRanges();
        selection.addRange(range);
      };
      const applied = () => normalised(readText(field)) === normalised(text);
      // Each way an editor may take a replacement, the whole text selected anew each time (an
      // editor may move the selection while it declines one): the replacement offered as such
      // (an editor that takes it cancels the event and applies it), the browser's own insertion
      // (which editors with their own model take as typing), then a paste of the text.
      selectAll();
      const before = new win.InputEvent('beforeinput', {
        inputType: 'insertReplacementText', data: text, bubbles: true, cancelable: true, composed: true,
      });
      const declined = !el.dispatchEvent(before);
      inserted = declined && applied();
      if (!inserted) {
        selectAll();
        inserted = tryExecInsert(doc, text) && applied();
      }
      if (!inserted && declined) {
        selectAll();
        inserted = tryPaste(win, el, text) && applied();
      }
      // An editor that objected to none of it gets the text written and an input event. One that
      // declined keeps its own model of the text: writing the DOM under it would show a redaction
      // the editor then does not send, so it is left as it is and the check below tells.
      if (!inserted && !declined) {
        el.textContent = text;
        el.dispatchEvent(new win.InputEvent('input', { inputType: 'insertReplacementText', data: text, bubbles: true }));
      }
    } else {
      el.select();
      inserted = tryExecInsert(doc, text) && el.value === text;
      if (!inserted) {
        const proto = field.kind === 'textarea' ? win.HTMLTextAreaElement.prototype : win.HTMLInputElement.prototype;
        // The prototype's setter: frameworks that track the value see a real change.
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
        el.dispatchEvent(new win.InputEvent('input', { inputType: 'insertReplacementText', data: text, bubbles: true }));
      }
    }
    return normalised(readText(field)) === normalised(text);
  }

  function tryPaste(win, el, text) {
    if (typeof win.DataTransfer !== 'function' || typeof win.ClipboardEvent !== 'function') return false;
    try {
      const data = new win.DataTransfer();
      data.setData('text/plain', text);
      el.dispatchEvent(new win.ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true, composed: true }));
      return true;
    } catch (e) {
      return false;
    }
  }

  function tryExecInsert(doc, text) {
    try {
      return typeof doc.execCommand === 'function' && doc.execCommand('insertText', false, text) === true;
    } catch (e) {
      return false;
    }
  }

  // One held action, from the user's event to its single release or its remedy.
  //   asking -> released                         (clean, or no answer by the deadline)
  //   asking -> prompting -> kept | replaced     (the agent's prompt decides)
  //   asking -> kept | replaced
  function install(win, options) {
    const send = options.send;
    const deadlineMs = options.deadlineMs || DEADLINE_MS;
    const timers = options.timers || { setTimeout: win.setTimeout.bind(win), clearTimeout: win.clearTimeout.bind(win) };
    const isTrusted = options.isTrusted || ((e) => e.isTrusted === true);
    const report = options.report || (() => {});
    let counter = 0;
    let held = null;
    let lastField = null;
    const released = new WeakSet();

    function newId() {
      counter += 1;
      const random = Math.floor(Math.random() * 0x100000000).toString(36);
      return `s${counter}-${random}`;
    }

    function hold(event, trigger, field, control) {
      const text = readText(field);
      if (!text || !text.trim() || text.length > MAX_TEXT_CHARS) return false;
      event.preventDefault();
      event.stopImmediatePropagation();
      const id = newId();
      held = {
        id, trigger, field, control, state: 'asking',
        key: trigger === 'enter' ? {
          key: event.key, code: event.code, keyCode: event.keyCode, which: event.which,
          ctrlKey: event.ctrlKey, altKey: event.altKey, metaKey: event.metaKey, shiftKey: event.shiftKey,
        } : null,
        target: event.target,
        timer: timers.setTimeout(() => onDeadline(id), deadlineMs),
      };
      send({ id, trigger, text });
      return true;
    }

    function settle(outcome) {
      const h = held;
      held = null;
      if (h.timer !== null) timers.clearTimeout(h.timer);
      report({ id: h.id, outcome });
      return h;
    }

    // The page gets the action once, as the user made it.
    function release(h) {
      if (h.trigger === 'click') {
        h.control.click();
        return;
      }
      const target = h.target.isConnected ? h.target : h.field.element;
      const init = Object.assign({ bubbles: true, cancelable: true, composed: true }, h.key);
      const down = new win.KeyboardEvent('keydown', init);
      released.add(down);
      const notCancelled = target.dispatchEvent(down);
      const press = new win.KeyboardEvent('keypress', Object.assign({}, init, { charCode: 13 }));
      released.add(press);
      const pressNotCancelled = target.dispatchEvent(press) && notCancelled;
      const up = new win.KeyboardEvent('keyup', init);
      released.add(up);
      target.dispatchEvent(up);
      // What the browser itself does with an Enter no script took: a form's implicit submission.
      if (pressNotCancelled && h.field.kind === 'input' && h.field.element.form) {
        const form = h.field.element.form;
        if (typeof form.requestSubmit === 'function') form.requestSubmit();
        else form.submit();
      }
    }

    function onDeadline(id) {
      if (!held || held.id !== id || held.state !== 'asking') return;
      held.timer = null;
      release(settle('deadline'));
    }

    function answer(message) {
      if (!held || !message || message.id !== held.id) return;
      if (message.verdict === 'pending') {
        // The user decides in the agent's prompt: no deadline any more.
        if (held.state !== 'asking') return;
        held.state = 'prompting';
        if (held.timer !== null) timers.clearTimeout(held.timer);
        held.timer = null;
        return;
      }
      if (message.verdict === 'clean') {
        release(settle('released'));
        return;
      }
      if (message.verdict === 'violation') {
        if (message.remedy === 'replace' && typeof message.text === 'string') {
          const h = settle('replaced');
          const verified = replaceText(win, h.field, message.text);
          report({ id: h.id, outcome: verified ? 'verified' : 'unverified' });
          return;
        }
        settle('kept');
        return;
      }
      // An answer the page cannot act on: let the action go, as at the deadline.
      release(settle('released'));
    }

    function onKeyDown(event) {
      if (released.has(event) || !isTrusted(event)) return;
      if (event.key !== 'Enter' || event.shiftKey || event.isComposing || event.keyCode === 229) return;
      const field = fieldOf(event.target);
      if (!field) return;
      if (held) {
        // One submission at a time: a second Enter while the first waits is the same action.
        event.preventDefault();
        event.stopImmediatePropagation();
        return;
      }
      hold(event, 'enter', field, null);
    }

    function onClick(event) {
      // Our own release is a script's click, never held.
      if (!isTrusted(event)) return;
      const control = sendControlAt(event.target);
      if (!control) return;
      if (held) {
        event.preventDefault();
        event.stopImmediatePropagation();
        return;
      }
      const field = fieldForControl(control);
      if (field) hold(event, 'click', field, control);
    }

    // The field a send control sends: its form's, else the one the user was last in.
    function fieldForControl(control) {
      if (control.form) {
        for (const el of control.form.elements) {
          const f = fieldOf(el);
          if (f) return f;
        }
      }
      if (lastField && lastField.element.isConnected) return lastField;
      return null;
    }

    function onFocusIn(event) {
      const field = fieldOf(event.target);
      if (field) lastField = field;
    }

    // The window's capture phase runs before any listener of the page's own.
    win.addEventListener('keydown', onKeyDown, true);
    win.addEventListener('click', onClick, true);
    win.addEventListener('focusin', onFocusIn, true);

    return {
      answer,
      state: () => (held ? held.state : 'idle'),
      heldId: () => (held ? held.id : null),
      remove() {
        win.removeEventListener('keydown', onKeyDown, true);
        win.removeEventListener('click', onClick, true);
        win.removeEventListener('focusin', onFocusIn, true);
      },
    };
  }

  const api = { install, editorKind, sendControlAt, replaceText, DEADLINE_MS, MAX_TEXT_CHARS };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.FerrowlineGuard = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
