#include "lumbra_gtk/page.hpp"

namespace zorvik::desktop {

namespace {

constexpr const char* kIndex = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zorvik Lumbra</title>
<link rel="stylesheet" href="style.css">
<script src="app.js" defer></script>
</head>
<body>
<header><h1>Zorvik Lumbra</h1><span id="state">waiting for the view…</span></header>
<main>
<section>
<h2>View</h2>
<pre id="view">{}</pre>
</section>
<section>
<h2>Command</h2>
<form id="command">
<label>Name <input id="name" value="get_view" spellcheck="false" autocomplete="off"></label>
<label>Arguments (JSON) <textarea id="args" rows="3" spellcheck="false">{}</textarea></label>
<button type="submit">Call</button>
</form>
<pre id="answer"></pre>
</section>
</main>
</body>
</html>
)";

constexpr const char* kStyle = R"(:root { color-scheme: light dark; font-family: system-ui, sans-serif; }
body { margin: 0; height: 100vh; display: flex; flex-direction: column; background: Canvas; color: CanvasText; }
header { padding: 52px 24px 8px; display: flex; align-items: baseline; gap: 16px; -webkit-user-select: none; }
h1 { font-size: 20px; margin: 0; color: rgb(101, 88, 200); }
h2 { font-size: 13px; text-transform: uppercase; letter-spacing: 0.05em; opacity: 0.7; margin: 0 0 6px; }
#state { font-size: 13px; opacity: 0.7; }
main { flex: 1; display: grid; grid-template-columns: 3fr 2fr; gap: 16px; padding: 0 24px 24px; min-height: 0; }
section { display: flex; flex-direction: column; min-height: 0; }
pre { flex: 1; margin: 0; padding: 10px; overflow: auto; font-size: 12px; border-radius: 6px;
      background: rgba(101, 88, 200, 0.08); white-space: pre-wrap; word-break: break-word; }
form { display: flex; flex-direction: column; gap: 8px; margin-bottom: 8px; }
label { display: flex; flex-direction: column; gap: 4px; font-size: 12px; }
input, textarea { font: 12px monospace; padding: 4px; }
button { align-self: flex-start; padding: 4px 14px; }
.error { color: rgb(200, 60, 60); }
)";

constexpr const char* kScript = R"('use strict';
// The app's commands answer through the view's message handler; the app
// dispatches its events through window.__lumbraEvent.
(function () {
  const $ = (id) => document.getElementById(id);
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumbra;

  function invoke(name, args) {
    if (!handler) return Promise.reject('NO_SHELL');
    return handler.postMessage({ name: name, args: args || {} }).then((text) => JSON.parse(text));
  }
  window.lumbra = { invoke: invoke };

  function showView(view) {
    $('view').textContent = JSON.stringify(view, null, 2);
    $('state').textContent = view && view.statusLine ? view.statusLine : 'view received';
  }

  const listeners = [];
  window.lumbra.listen = (fn) => listeners.push(fn);
  window.__lumbraEvent = function (name, payload) {
    if (name === 'lumbra://view') showView(payload);
    for (const fn of listeners) fn(name, payload);
  };

  $('command').addEventListener('submit', (e) => {
    e.preventDefault();
    let args;
    try {
      args = JSON.parse($('args').value || '{}');
    } catch (err) {
      $('answer').className = 'error';
      $('answer').textContent = 'arguments are not JSON: ' + err.message;
      return;
    }
    invoke($('name').value.trim(), args).then((value) => {
      $('answer').className = '';
      $('answer').textContent = JSON.stringify(value, null, 2);
    }, (code) => {
      $('answer').className = 'error';
      $('answer').textContent = String(code && code.message ? code.message : code);
    });
  });

  invoke('get_view').then(showView, (code) => { $('state').textContent = 'no view: ' + code; });
})();
)";

}  // namespace

PageAssets builtin_page() {
  PageAssets assets;
  assets.emplace("/index.html", PageFile{"text/html; charset=utf-8", kIndex});
  assets.emplace("/style.css", PageFile{"text/css; charset=utf-8", kStyle});
  assets.emplace("/app.js", PageFile{"text/javascript; charset=utf-8", kScript});
  return assets;
}

const PageFile* find_page_file(const PageAssets& assets, std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin);
  if (!uri.starts_with(prefix)) return nullptr;
  std::string_view path = uri.substr(prefix.size());
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty() || path == "/") path = "/index.html";
  const auto it = assets.find(path);
  return it == assets.end() ? nullptr : &it->second;
}

}  // namespace zorvik::desktop
