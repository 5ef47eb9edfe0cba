#include "server/pages.h"

namespace fl::server {

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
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

std::string loginPage(std::string_view error, std::string_view username) {
    std::string page = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Ferrowline sign-in</title>
<link rel="stylesheet" href="/static/ferrowline.css">
</head>
<body>
<main>
<h1>Sign in to Ferrowline</h1>
)html";
    if (!error.empty()) page += "<p class=\"error\" id=\"error\" role=\"alert\">" + htmlEscape(error) + "</p>\n";
    page += R"html(<form method="post" action="/api/auth/login">
<label for="username">User name</label>
<input id="username" name="username" autocomplete="username" required value=")html" +
            htmlEscape(username) + R"html(">
<label for="password">Password</label>
<input id="password" name="password" type="password" autocomplete="current-password" required>
<button type="submit">Sign in</button>
</form>
<p class="hint">After signing in, your browser hands the session to the Ferrowline agent.</p>
</main>
</body>
</html>
)html";
    return page;
}

std::string secretSharePage() {
    return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<meta name="robots" content="noindex, nofollow">
<title>Ferrowline secure secret</title>
<link rel="stylesheet" href="/static/ferrowline.css">
<script src="/static/secret-share.js" defer></script>
</head>
<body data-state="loading">
<main>
<h1>Secure secret</h1>
<p id="status" role="status">Opening the secret…</p>
<pre id="secret" hidden></pre>
<noscript><p>This page needs JavaScript to decrypt the secret in your browser.</p></noscript>
</main>
</body>
</html>
)html";
}

std::string_view secretShareScript() {
    return R"js('use strict';
// Fetches the one-time ciphertext and decrypts it here: the key lives in the link's fragment,
// which the browser never sends to the server.
(function () {
  var statusLine = document.getElementById('status');
  var secretBox = document.getElementById('secret');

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
  var key = location.hash.length > 1 ? location.hash.substring(1) : '';
  try { key = decodeURIComponent(key); } catch (e) { key = ''; }

  // Without a usable key, leave the share on the server: opening it would only destroy it.
  if (!key) {
    show('This link is incomplete: the part after "#" is missing.', 'incomplete');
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
  // Keep the key out of the address bar and the history once it has been read.
  history.replaceState(null, '', location.pathname);

  var GONE = {};
  fetch('/api/secret-shares/' + encodeURIComponent(documentId), {
    cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer'
  }).then(function (response) {
    if (response.status === 404) throw GONE;
    if (!response.ok) throw new Error('status ' + response.status);
    return response.json();
  }).then(function (share) {
    return crypto.subtle.importKey('raw', rawKey, { name: 'AES-GCM' }, false, ['decrypt'])
      .then(function (cryptoKey) {
        return crypto.subtle.decrypt({ name: 'AES-GCM', iv: fromBase64(share.iv), tagLength: 128 },
                                     cryptoKey, fromBase64(share.ciphertext));
      });
  }).then(function (plain) {
    secretBox.textContent = new TextDecoder('utf-8', { fatal: true }).decode(plain);
    secretBox.hidden = false;
    show('This secret has been deleted from the server. Copy it now: it cannot be opened again.', 'shown');
  }).catch(function (error) {
    if (error === GONE) {
      show('This secret has already been viewed or has expired.', 'gone');
    } else {
      show('The secret could not be opened (' + (error && error.message ? error.message : 'error') + ').', 'error');
    }
  });
})();
)js";
}

std::string_view pageStyle() {
    return R"css(body { font-family: system-ui, sans-serif; background: #f4f5f7; color: #1d2330; margin: 0; }
main { max-width: 28rem; margin: 4rem auto; background: #fff; padding: 2rem; border-radius: 8px;
       box-shadow: 0 1px 4px rgba(0,0,0,.12); }
h1 { font-size: 1.3rem; margin-top: 0; }
label { display: block; margin-top: 1rem; font-weight: 600; }
input { width: 100%; box-sizing: border-box; padding: .5rem; margin-top: .25rem; }
button { margin-top: 1.5rem; padding: .6rem 1.2rem; }
.error { color: #a4161a; }
.hint { color: #5c6370; font-size: .85rem; }
pre { white-space: pre-wrap; word-break: break-all; background: rgba(0,0,0,.08); padding: .75rem; border-radius: 8px; }
)css";
}

}  // namespace fl::server
