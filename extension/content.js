// Wires the page guard to the extension's background: the question goes out through runtime
// messaging (never through the page), the answers come back the same way.
(function () {
  'use strict';
  const ext = globalThis.browser || globalThis.chrome;
  if (!ext || !ext.runtime || !globalThis.FerrowlineGuard) return;

  const guard = globalThis.FerrowlineGuard.install(window, {
    send(request) {
      let answer;
      try {
        answer = ext.runtime.sendMessage({ type: 'scan', id: request.id, trigger: request.trigger, text: request.text });
      } catch (e) {
        // The extension was reloaded under this page: the deadline lets the action go.
        return;
      }
      Promise.resolve(answer).then((message) => guard.answer(message), () => {});
    },
    // What became of a replacement the agent asked for goes back to it: the incident it records
    // depends on whether the field took the text.
    report(result) {
      if (result.outcome !== 'verified' && result.outcome !== 'unverified') return;
      try {
        Promise.resolve(ext.runtime.sendMessage({ type: 'outcome', id: result.id, outcome: result.outcome }))
          .catch(() => {});
      } catch (e) {
        // The extension was reloaded under this page: the agent, hearing nothing, records a failure.
      }
    },
  });

  // The agent's prompt opened for one of ours.
  ext.runtime.onMessage.addListener((message, sender) => {
    if (sender.id !== ext.runtime.id || sender.tab) return;
    if (message && message.type === 'pending') guard.answer({ id: message.id, verdict: 'pending' });
  });
})();
