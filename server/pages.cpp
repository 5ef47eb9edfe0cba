/*
 * Builds the server's web pages, the secret-share page's script and the shared stylesheet as
 * strings. Every page starts with pageHead, which writes the doctype, a no-referrer policy, any
 * extra head tags and a link to /static/ferrowline.css, then appends its own body. Text from
 * callers passes through htmlEscape before it reaches markup or an attribute. No page holds inline
 * script or style: the share page loads /static/secret-share.js, and the script and stylesheet
 * text come from secretShareScript and pageStyle as views of string literals.
 */
#include "server/pages.h"

namespace fl::server {

// Escapes character by character, so `a<"b'` becomes `a&lt;&quot;b&#39;`. Escaping both quote
// kinds lets the result sit inside single- or double-quoted attributes as well as in text. Any
// other byte, including UTF-8 multibyte sequences, is copied unchanged.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            // The ampersand is escaped too, so input that already reads "&lt;" is shown literally
            // rather than turned into "<".
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The title is escaped here, but `extra` is inserted as given. Callers must pass finished markup
// and escape anything in it themselves, as signInCompletePage does with its link. The no-referrer
// meta keeps this page's address out of the Referer of requests the page makes.
std::string pageHead(std::string_view title, std::string_view extra = {}) {
    return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
)html" + std::string(extra) +
           "<title>" + htmlEscape(title) + R"html(</title>
<link rel="stylesheet" href="/static/ferrowline.css">
</head>
)html";
}

}  // namespace

std::string loginPage(const LoginForm& form) {
    // `failed` decides where autofocus goes. With an error, the password field takes focus and its
    // aria-describedby points at the error paragraph, which only exists then. Without one, the
    // user name field takes focus. Either way exactly one field gets autofocus.
    const bool failed = !form.error.empty();
    std::string page = pageHead("Ferrowline sign-in") + R"html(<body>
<main>
<h1>Sign in to Ferrowline</h1>
)html";
    // The id "error" is what the password field's aria-describedby names, so this paragraph and
    // that attribute must change together.
    if (failed) page += "<p class=\"error\" id=\"error\" role=\"alert\">" + htmlEscape(form.error) + "</p>\n";
    // The csrf and state values round-trip through hidden fields and are escaped because they sit
    // inside double-quoted value attributes. The user name is refilled after a failure, escaped
    // the same way.
    page += R"html(<form method="post" action="/api/auth/login">
<input type="hidden" name="csrf" value=")html" +
            htmlEscape(form.csrfToken) + R"html(">
<input type="hidden" name="state" value=")html" +
            htmlEscape(form.state) + R"html(">
<label for="username">User name</label>
<input id="username" name="username" autocomplete="username" autocapitalize="none" spellcheck="false" required)html" +
            std::string(failed ? "" : " autofocus") + " value=\"" + htmlEscape(form.username) + R"html(">
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password" required)html" +
            std::string(failed ? " autofocus aria-describedby=\"error\"" : "") + R"html(>
<button type="submit">Sign in</button>
</form>
<p class="hint">After signing in, your browser hands the session to the Ferrowline agent.</p>
</main>
</body>
</html>
)html";
    return page;
}

// Shows the message in the same layout as a failed sign-in, but without a form, so nothing can be
// submitted from it.
std::string loginRefusedPage(std::string_view message) {
    return pageHead("Ferrowline sign-in") + R"html(<body>
<main>
<h1>Sign in to Ferrowline</h1>
<p class="error" id="error" role="alert">)html" +
           htmlEscape(message) + R"html(</p>
</main>
</body>
</html>
)html";
}

std::string signInCompletePage(std::optional<std::string_view> deepLink) {
    // Without a link the head gets no refresh tag, so nothing is opened: the page only reports
    // that the sign-in was already handed over.
    if (!deepLink) {
        return pageHead("Ferrowline sign-in") + R"html(<body>
<main>
<h1>Sign-in complete</h1>
<p id="status">This sign-in was already handed to the Ferrowline agent. You can close this page.</p>
<p class="hint">To sign in again, start from the Ferrowline agent.</p>
</main>
</body>
</html>
)html";
    }
    // Escaped once, then used twice, in the refresh tag's content attribute and the anchor's href.
    // Both are double-quoted attributes, so a quote in the link cannot end them early.
    const auto link = htmlEscape(*deepLink);
    // A refresh delay of 0 follows the link as soon as the page loads. The anchor below is for a
    // reader who declined the browser's prompt to open the agent.
    return pageHead("Ferrowline sign-in complete", "<meta http-equiv=\"refresh\" content=\"0;url=" + link + "\">\n") +
           R"html(<body>
<main>
<h1>Sign-in complete</h1>
<p id="status">The Ferrowline agent has your sign-in. You can close this page.</p>
<p class="hint">If your browser asked whether to open Ferrowline and you said no,
<a id="open-agent" href=")html" +
           link + R"html(">open the Ferrowline agent</a>.</p>
</main>
</body>
</html>
)html";
}

// Topics are compared exactly and are case-sensitive. Only "accessibility" and "notifications"
// give a page; any other string, the empty one included, falls through to nullopt.
std::optional<std::string> helpPage(std::string_view topic) {
    if (topic == "accessibility") {
        return pageHead("Ferrowline: turn on accessibility") + R"html(<body>
<main>
<h1>Turn on accessibility</h1>
<p>The Ferrowline agent reads the message you are about to send through the desktop's
accessibility interface. While it is off, the agent cannot check what you send and protection is
stopped.</p>
<ul>
<li>From the agent: open its main window and choose <strong>Grant</strong> where it asks for
accessibility.</li>
<li>On GNOME: Settings, Accessibility. From a terminal:
<code>gsettings set org.gnome.desktop.interface toolkit-accessibility true</code></li>
<li>On KDE Plasma: System Settings, Accessibility.</li>
</ul>
<p class="hint">Applications started before accessibility was turned on may need to be restarted.</p>
</main>
</body>
</html>
)html";
    }
    if (topic == "notifications") {
        return pageHead("Ferrowline: allow notifications") + R"html(<body>
<main>
<h1>Allow notifications</h1>
<p>The Ferrowline agent tells you about model updates, a stopped protection and the browser
extension through desktop notifications. Without them, the same choices wait in the agent's main
window and in its tray menu.</p>
<ul>
<li>On GNOME: Settings, Notifications, then turn on notifications for Ferrowline.</li>
<li>On KDE Plasma: System Settings, Notifications, Applications, Ferrowline.</li>
<li>On other desktops, make sure a notification service is running in your session.</li>
</ul>
</main>
</body>
</html>
)html";
    }
    return std::nullopt;
}

std::string secretSharePage() {
    // The body starts in data-state "loading" with every control hidden; the script alone unhides
    // them and moves the state on (ready, shown, gone and so on). The script is deferred so it
    // runs after the elements it finds by id exist. The robots meta keeps share pages out of
    // indexes.
    return pageHead("Ferrowline secure secret", "<meta name=\"robots\" content=\"noindex, nofollow\">\n"
                                                "<script src=\"/static/secret-share.js\" defer></script>\n") +
           R"html(<body data-state="loading">
<main>
<h1>Secure secret</h1>
<p id="status" role="status"></p>
<button type="button" id="reveal" hidden>Reveal the secret</button>
<pre id="secret" dir="auto" tabindex="0" hidden></pre>
<button type="button" id="copy" hidden>Copy</button>
<noscript><p>This page needs JavaScript to decrypt the secret in your browser.</p></noscript>
</main>
</body>
</html>
)html";
}

// The script reads the key from the fragment after "#", URI-decodes it and requires it to decode
// from Base64 to exactly 32 bytes. A missing or undecodable key makes no request, so the share
// stays on the server. On "Reveal" it sends the key's SHA-256 as 64 hex characters in `verifier`.
// A 403 means the key did not match and the share is kept; a 404 means it is gone.
std::string_view secretShareScript() {
    // After a good response the script records the share in sessionStorage and strips the fragment
    // with replaceState. A reload then has no key and reports "already shown" instead of fetching
    // again. It decrypts with AES-GCM and a 128-bit tag. A failed decrypt or invalid UTF-8 is
    // reported as a key mismatch. Only network failures re-enable the button. The error markers
    // are empty objects matched by identity. When the clipboard is unavailable or refuses, copying
    // falls back to selecting the text.
    return R"js('use strict';
// Decrypts a one-time secret here: the key lives in the link's fragment, which the browser never
// sends to the server. Nothing is fetched until the reader presses "Reveal", so link checkers and
// previews that run scripts do not use the secret up.
(function () {
  var statusLine = document.getElementById('status');
  var revealButton = document.getElementById('reveal');
  var secretBox = document.getElementById('secret');
  var copyButton = document.getElementById('copy');

  function show(text, state) {
    statusLine.textContent = text;
    document.body.setAttribute('data-state', state);
  }

  function fromBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  var parts = location.pathname.split('/');
  var documentId = parts[parts.length - 1];
  var shownMark = 'ferrowline-shown:' + documentId;
  var key = location.hash.length > 1 ? location.hash.substring(1) : '';
  try { key = decodeURIComponent(key); } catch (e) { key = ''; }

  function alreadyShownHere() {
    try { return sessionStorage.getItem(shownMark) === '1'; } catch (e) { return false; }
  }
  function markShown() {
    try { sessionStorage.setItem(shownMark, '1'); } catch (e) { /* private mode: nothing to remember */ }
  }

  // Without a usable key, leave the share on the server: opening it would only destroy it.
  if (!key) {
    if (alreadyShownHere()) {
      show('This secret was already shown on this page and cannot be opened again.', 'already-shown');
    } else {
      show('This link is incomplete: the part after "#" is missing.', 'incomplete');
    }
    return;
  }
  var rawKey;
  try { rawKey = fromBase64(key); } catch (e) { rawKey = null; }
  if (!rawKey || rawKey.length !== 32) {
    show('This link is damaged: its key is not valid.', 'incomplete');
    return;
  }
  if (!window.crypto || !window.crypto.subtle) {
    show('This page must be opened over HTTPS to decrypt the secret.', 'insecure');
    return;
  }

  show('Someone shared a secret with you. It can be shown only once: revealing it deletes it from the server.',
       'ready');
  revealButton.hidden = false;

  var GONE = {};
  var NETWORK = {};
  var KEY_MISMATCH = {};
  var MISTYPED = {};

  function hex(buffer) {
    var bytes = new Uint8Array(buffer);
    var out = '';
    for (var i = 0; i < bytes.length; i++) out += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return out;
  }

  function reveal() {
    revealButton.disabled = true;
    show('Opening the secret…', 'opening');
    // The key's hash goes first: the server gives the share only for the key it was made with, so
    // a mistyped link uses nothing up.
    crypto.subtle.digest('SHA-256', rawKey).catch(function () {
      throw KEY_MISMATCH;
    }).then(function (digest) {
      return fetch('/api/secret-shares/' + encodeURIComponent(documentId) + '?verifier=' + hex(digest), {
        cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer'
      }).catch(function () {
        throw NETWORK;
      });
    }).then(function (response) {
      if (response.status === 403) throw MISTYPED;
      if (response.status === 404) throw GONE;
      if (!response.ok) throw new Error('status ' + response.status);
      return response.json().catch(function () { throw NETWORK; });
    }).then(function (share) {
      // The server has deleted the share: from here on this page is the only copy.
      markShown();
      history.replaceState(null, '', location.pathname);
      return crypto.subtle.importKey('raw', rawKey, { name: 'AES-GCM' }, false, ['decrypt'])
        .then(function (cryptoKey) {
          return crypto.subtle.decrypt({ name: 'AES-GCM', iv: fromBase64(share.iv), tagLength: 128 },
                                       cryptoKey, fromBase64(share.ciphertext));
        }).catch(function () { throw KEY_MISMATCH; });
    }).then(function (plain) {
      var text;
      try {
        text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(plain);
      } catch (e) {
        throw KEY_MISMATCH;
      }
      secretBox.textContent = text;
      secretBox.hidden = false;
      revealButton.hidden = true;
      copyButton.hidden = false;
      show('This secret has been deleted from the server. Copy it now: it cannot be opened again.', 'shown');
      secretBox.focus();
    }).catch(function (error) {
      revealButton.hidden = true;
      if (error === GONE) {
        show('This secret has already been viewed or has expired.', 'gone');
      } else if (error === MISTYPED) {
        show('This link is mistyped: its key does not match the secret. Compare it with the link you were ' +
             'sent, character by character, or ask the sender for it again. Nothing was opened: the secret is ' +
             'still waiting.', 'mistyped');
      } else if (error === KEY_MISMATCH) {
        show('The key in this link does not match the secret, so it cannot be decrypted. The secret has been ' +
             'deleted from the server: ask the sender to share it again.', 'key-mismatch');
      } else if (error === NETWORK) {
        // The share may still be there: let the reader try again.
        revealButton.hidden = false;
        revealButton.disabled = false;
        show('The server could not be reached. Check your connection and press "Reveal the secret" again.',
             'network-error');
      } else {
        show('The server could not open the secret (' + (error && error.message ? error.message : 'error') + ').',
             'error');
      }
    });
  }

  function selectSecret() {
    var range = document.createRange();
    range.selectNodeContents(secretBox);
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }

  function copy() {
    var done = function () { copyButton.textContent = 'Copied'; };
    var fallback = function () {
      selectSecret();
      copyButton.textContent = 'Press Ctrl+C to copy';
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(secretBox.textContent).then(done, fallback);
    } else {
      fallback();
    }
  }

  revealButton.addEventListener('click', reveal);
  copyButton.addEventListener('click', copy);
})();
)js";
}

std::string_view pageStyle() {
    // `[hidden]` carries !important so the hidden attribute still hides an element that another
    // rule gives a display value. `pre-wrap` with `break-all` wraps a long secret without spaces
    // inside the 28rem box instead of overflowing it.
    return R"css(body { font-family: system-ui, sans-serif; background: #f4f5f7; color: #1d2330; margin: 0; }
main { max-width: 28rem; margin: 4rem auto; background: #fff; padding: 2rem; border-radius: 8px;
       box-shadow: 0 1px 4px rgba(0,0,0,.12); }
h1 { font-size: 1.3rem; margin-top: 0; }
label { display: block; margin-top: 1rem; font-weight: 600; }
input { width: 100%; box-sizing: border-box; padding: .5rem; margin-top: .25rem; }
button { margin-top: 1.5rem; padding: .6rem 1.2rem; }
.error { color: #a4161a; }
.hint { color: #5c6370; font-size: .85rem; }
[hidden] { display: none !important; }
pre { white-space: pre-wrap; word-break: break-all; background: rgba(0,0,0,.08); padding: .75rem; border-radius: 8px; }
)css";
}

}  // namespace fl::server
