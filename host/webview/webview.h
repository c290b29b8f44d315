// A small web view window: one top-level window holding one web view.
// No OS header crosses this file: native handles are void*.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace webview {

struct View;  // owned by the caller of create() until the process ends

enum class Hint { None = 0, Fixed = 1 };

struct Options {
  void* parent = nullptr;   // nullptr: a new top-level window
  bool debug = false;       // developer tools and default context menus
  std::string dataFolder;   // profile folder; empty: the layer's own default
  bool autofocus = true;    // the page gets keyboard focus when the window is activated
  std::string id;           // names the window's class (Windows: <id>WebView)
  std::string title;
  int width = 0;            // outer size at creation, unscaled
  int height = 0;
  int iconId = 0;           // icon resource used for both window icons (Windows)
  bool centred = false;     // middle of the whole primary screen
  // Windows: called once, on the user-interface thread, when the page's engine keeps
  // failing and is from then on only tried again every half minute.
  std::function<void()> pageLost;
  // Windows: called once, on the user-interface thread, when the engine cannot be brought
  // up: in create() (after the retries; a missing runtime makes create() return nullptr
  // instead) or when the view is made again after its browser process went. The process
  // ends with status 1 once it returns; while it runs, nothing dispatched to the view runs.
  std::function<void()> startFailed;
  // Windows: the registered window message (by name) that asks the program to end, heard
  // from the moment the window exists. Before create() has returned it ends the process with
  // status 0; afterwards it calls quit, on the user-interface thread.
  std::string quitMessage;
  std::function<void()> quit;
  // Run once on the user-interface thread in create(), once the window exists and before the
  // engine starts; returns extra browser arguments, space-separated (Windows), or "".
  std::function<std::string(void* window)> beforeEngine;
};

// Host function called from the page: its arguments, already checked and
// converted to strings (null and undefined arrive as "").
using BoundFunction = std::function<void(const std::vector<std::string>& args)>;

// Creates and shows the window, then starts the engine inside it and waits until
// the view is ready. Returns nullptr when the window cannot be made or the engine
// cannot be started (the window then stays, empty).
// Failures after the engine started end the process with status 1 after one line on
// standard error and a call of startFailed (Windows: no environment, controller or web
// view from a runtime that started, after retries on the codes that pass; refused
// settings; a failing message loop); closing the window before the view is ready ends
// it with status 0.
View* create(const Options& options);
void* window(View* view);
void setSize(View* view, int width, int height, Hint hint);
// window.<name>(...) in every page loaded afterwards; paramCount arguments, all strings.
void bind(View* view, const std::string& name, std::size_t paramCount, BoundFunction fn);
// The view shows only the documents given here: every other navigation (a dropped file or
// link, a history gesture, a script), every new window and every drop is refused, and the
// bound functions answer these documents only.
void setHtml(View* view, const std::string& html);
void run(View* view);
// For a wait on the user-interface thread, which must go on handling its window and the
// functions dispatched to it: runs them until done() (checked often, so another thread
// may make it true) or timeout, and returns done(). A quit request ends the wait early and
// is still there for run().
bool waitPumping(View* view, const std::function<bool()>& done, std::chrono::milliseconds timeout);
// Queues fn on the user-interface thread and returns at once; safe from any thread.
void dispatch(View* view, std::function<void()> fn);
void eval(View* view, const std::string& script);
// Whether a page is there for eval(): not while the layer makes the view or its page again.
// User-interface thread.
bool showsPage(View* view);
// Whether the listener is listening, as the page last reported it (true until it says).
// A page the layer loads again by itself (after a lost engine process, or on Windows to move
// to an updated runtime) starts paused when the listener had paused, and the move to an
// updated runtime waits until the listener pauses. The host's own setHtml plays as always.
// User-interface thread.
void setListening(View* view, bool listening);
// Ends run(); must be called on the user-interface thread.
void terminate(View* view);
// Posts a close request to the window and returns at once.
void destroy(View* view);

}  // namespace webview
