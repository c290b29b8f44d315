// The part of bind() that every backend shares: the page-side stub, the JSON
// envelope {id, method, params}, the argument checks and the promise reply.
// Backends only post the envelope from the page and hand it to onMessage.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "webview.h"

namespace webview::glue {

struct Binding {
  std::size_t paramCount = 0;
  BoundFunction fn;
};
using Table = std::map<std::string, Binding>;

// Script to run at the start of every document: defines window.<name> as a function
// that returns a promise and posts the envelope with postExpression, a JavaScript
// function expression taking one string (for example "s => window.chrome.webview.postMessage(s)").
std::string stubScript(const std::string& name, const std::string& postExpression);

// How the page's promise for one call ends: its id, whether it is resolved, and the value as
// JSON text (null, or the reason it is rejected).
struct Settlement {
  std::string id;
  bool ok = false;
  std::string value;
};
using Settle = std::function<void(const Settlement&)>;

// The script that settles one call, for a backend that runs scripts from text.
std::string settleScript(const Settlement& settlement);

// One function body that settles any call, given settleArgument's text as the string argument
// "call". A backend that can pass arguments to a script runs this instead of a script per call:
// WebKitGTK's web process keeps about 3 KB for every distinct script it has run, for good.
inline constexpr const char* kSettleBody =
    "var c=JSON.parse(call);window.__svBridge&&window.__svBridge.settle(c.id,c.ok,c.value)";
std::string settleArgument(const Settlement& settlement);

// Handles one envelope posted by a stub (on the user-interface thread): checks it,
// runs the bound function and then settles the page's promise through settle.
// Malformed envelopes are dropped.
void onMessage(const Table& table, const std::string& envelope, const Settle& settle);

// The same, settling later through the backend's dispatch and eval of settleScript. Inline,
// so that this library needs nothing of the backend that uses it.
inline void onMessage(View* view, const Table& table, const std::string& envelope) {
  onMessage(table, envelope, [view](const Settlement& settlement) {
    dispatch(view, [view, script = settleScript(settlement)] { eval(view, script); });
  });
}

// The page's side of what the backends tell it, the same on every platform.
// Set before the first script of a page loaded again while the listener is paused: the
// page then starts paused instead of playing.
inline constexpr const char* kStartPausedScript = "window.svStartPaused=true";
// What the page hears when the network comes back: while it plays, it reconnects at once.
inline constexpr const char* kReconnectScript = "window.dispatchEvent(new Event('online'))";

// The JSON text with every escaped lone UTF-16 surrogate turned into U+FFFD.
std::string replaceLoneSurrogates(const std::string& json);

// Checks and converts the page's arguments; on failure returns false and sets error.
bool decodeArguments(const std::string& paramsJson, std::size_t paramCount,
                     std::vector<std::string>& out, std::string& error);

}  // namespace webview::glue
