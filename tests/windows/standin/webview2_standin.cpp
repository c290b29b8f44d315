// EmbeddedBrowserWebView.dll for the tests: a stand-in WebView2 runtime that the real
// executable's loader finds and starts. Its objects are laid out from the published
// interface table (vtables.h, generated at build time); every slot left unimplemented
// records its SDK name and returns E_NOTIMPL. It behaves like the runtime where the host
// can tell: completions and events arrive later, posted to the calling thread; the
// controller makes a child window in the parent it is given; strings it returns are
// CoTaskMemAlloc'd.
//
// SONVELLA_STANDIN_LOG   file that gets one JSON line per call and event
// SONVELLA_STANDIN_PORT  loopback port of the test's control server: the first line it
//                        sends is the set-up, each later line one command (see apply())
//
// Set-up keys: "environment" and "controller" (a failure: hr, via "call" or "handler",
// times, hold), "absent" (interface names QueryInterface refuses, as an older runtime
// would), "browserExit": "hold" (BrowserProcessExited only on the command, not by itself
// shortly after the browser process "exited"), "scriptsDelayMs" (each added document
// script completes only after that long, as a busy runtime answers).
//
// It also watches the host's notification-area calls (Shell_NotifyIconW and the popup
// menu) through the executable's import table, forwarding the icon calls to the system.
// The "restartShell" command makes the shell forget the icon and announce TaskbarCreated,
// and holds the next NIM_ADD for holdAddMs, as a busy shell does.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "standin_io.h"
#include "vtables.h"

using nlohmann::json;

namespace standin {
namespace {

std::string utf8(const wchar_t* text) {
  if (!text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring utf16(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

json text(const wchar_t* value) { return value ? json(utf8(value)) : json(nullptr); }

using io::env;

std::string hex(HRESULT hr) {
  char out[16];
  std::snprintf(out, sizeof out, "0x%08lx", static_cast<unsigned long>(hr));
  return out;
}

HRESULT parseHr(const json& value) {
  if (value.is_number()) return static_cast<HRESULT>(value.get<long long>());
  return static_cast<HRESULT>(std::stoul(value.get<std::string>(), nullptr, 16));
}

// ---- the record ----

io::Record theRecord;

void record(json line) { theRecord.write(std::move(line)); }

void openRecord() { theRecord.open(utf16(env("SONVELLA_STANDIN_LOG"))); }

// ---- posting to the thread that started the runtime ----

constexpr UINT kRunPosted = WM_APP + 0x51;
HWND postWindow = nullptr;
DWORD uiThread = 0;

LRESULT CALLBACK postProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kRunPosted) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lParam);
    (*fn)();
    delete fn;
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void post(std::function<void()> fn) {
  auto* queued = new std::function<void()>(std::move(fn));
  if (!PostMessageW(postWindow, kRunPosted, 0, reinterpret_cast<LPARAM>(queued))) delete queued;
}

// ---- layouts and objects ----

using generated::kLayouts;
using generated::Layout;

const Layout& layout(const char* name) {
  for (const Layout& l : kLayouts)
    if (std::strcmp(l.name, name) == 0) return l;
  std::abort();
}

int slotIndex(const Layout& l, const std::string& method) {
  for (int i = 0; i < l.count; ++i) {
    const char* dot = std::strchr(l.slots[i], '.');
    if (method == l.slots[i] || (dot && method == dot + 1)) return i;
  }
  std::abort();  // a method name the table does not have: a typo here, not a host fault
}

const char* iidName(REFIID iid) {
  static const IID unknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
  if (IsEqualIID(iid, unknown)) return "IUnknown";
  for (const auto& known : generated::kInterfaces)
    if (IsEqualIID(iid, known.iid)) return known.name;
  return nullptr;
}

std::string iidText(REFIID iid) {
  if (const char* name = iidName(iid)) return name;
  wchar_t buffer[64];
  StringFromGUID2(iid, buffer, 64);
  return utf8(buffer);
}

const IID* iidOf(const char* name) {
  for (const auto& known : generated::kInterfaces)
    if (std::strcmp(known.name, name) == 0) return &known.iid;
  return nullptr;
}

// Interfaces the test's set-up says this runtime is too old for.
bool absent(const std::string& name);

// Every stand-in object begins with its vtable pointer, as COM wants.
struct Header {
  void** vtable;
  LONG refs;
  const Layout* layout;
  const char* kind;
  void (*destroy)(Header*);
};

void drop(Header* object) {
  if (object && --object->refs == 0) object->destroy(object);
}

}  // namespace

namespace generated {
template <int L, int S>
HRESULT STDMETHODCALLTYPE notImplemented(void* self) {
  record({{"call", kLayouts[L].slots[S]}, {"object", static_cast<Header*>(self)->kind}, {"notImplemented", true}});
  return E_NOTIMPL;
}
}  // namespace generated

namespace {

// A vtable per layout: the generated stubs, IUnknown, and the slots implemented below.
struct Vtable {
  std::vector<void*> slots;
  const Layout* layout;
};

std::map<std::string, Vtable>& vtables() {
  static std::map<std::string, Vtable> all;
  return all;
}

HRESULT STDMETHODCALLTYPE queryInterface(Header* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  bool answered = IsEqualIID(iid, IID_IUnknown);
  for (int i = 0; !answered && i < self->layout->chainLength; ++i)
    if (const IID* known = iidOf(self->layout->chain[i])) answered = IsEqualIID(iid, *known);
  if (answered && absent(iidText(iid))) answered = false;
  record({{"call", "IUnknown.QueryInterface"}, {"object", self->kind}, {"iid", iidText(iid)}, {"answered", answered}});
  if (!answered) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ++self->refs;
  *out = self;
  return S_OK;
}

ULONG STDMETHODCALLTYPE addRef(Header* self) { return static_cast<ULONG>(++self->refs); }

ULONG STDMETHODCALLTYPE releaseObject(Header* self) {
  const LONG left = --self->refs;
  if (left == 0) self->destroy(self);
  return static_cast<ULONG>(left);
}

void** vtableFor(const char* layoutName, const std::vector<std::pair<const char*, void*>>& implemented) {
  auto& all = vtables();
  auto found = all.find(layoutName);
  if (found != all.end()) return found->second.slots.data();
  const Layout& l = layout(layoutName);
  Vtable table{std::vector<void*>(l.stubs, l.stubs + l.count), &l};
  table.slots[0] = reinterpret_cast<void*>(&queryInterface);
  table.slots[1] = reinterpret_cast<void*>(&addRef);
  table.slots[2] = reinterpret_cast<void*>(&releaseObject);
  for (const auto& [method, fn] : implemented) table.slots[slotIndex(l, method)] = fn;
  return all.emplace(layoutName, std::move(table)).first->second.slots.data();
}

template <class T>
void destroyAs(Header* self) {
  delete static_cast<T*>(self);
}

// Calls a method of one of the host's objects by its slot in the published table.
template <class Fn>
Fn slotOf(void* object, const char* layoutName, const char* method) {
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<Fn>(table[slotIndex(layout(layoutName), method)]);
}

ULONG releaseHost(void* object) {
  return slotOf<ULONG(STDMETHODCALLTYPE*)(void*)>(object, "ICoreWebView2EnvironmentOptions", "Release")(object);
}
void addRefHost(void* object) {
  slotOf<ULONG(STDMETHODCALLTYPE*)(void*)>(object, "ICoreWebView2EnvironmentOptions", "AddRef")(object);
}

// Asks one of the host's objects for an interface and records its answer.
bool askHost(void* object, const char* what, const char* interfaceName) {
  const IID* iid = iidOf(interfaceName);
  void* answer = nullptr;
  using QueryFn = HRESULT(STDMETHODCALLTYPE*)(void*, REFIID, void**);
  const HRESULT hr = slotOf<QueryFn>(object, "ICoreWebView2EnvironmentOptions", "QueryInterface")(object, *iid, &answer);
  record({{"event", "hostQueryInterface"}, {"object", what}, {"iid", interfaceName}, {"answered", SUCCEEDED(hr) && answer}});
  if (SUCCEEDED(hr) && answer) releaseHost(answer);
  return SUCCEEDED(hr) && answer;
}

LPWSTR taskString(const std::wstring& value) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((value.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
  return out;
}

// ---- set-up and failures the test asks for ----

struct Failure {
  HRESULT hr = S_OK;
  bool viaHandler = false;  // else refused in the call itself
  int times = -1;           // -1: every time
  bool hold = false;        // never complete
};

Failure readFailure(const json& setup, const char* key) {
  Failure f;
  if (!setup.contains(key)) return f;
  const json& asked = setup[key];
  if (asked.contains("hr")) f.hr = parseHr(asked["hr"]);
  f.viaHandler = asked.value("via", "call") == "handler";
  f.times = asked.value("times", -1);
  f.hold = asked.value("hold", false);
  return f;
}

// Returns the failure to use this time (S_OK when none is left).
Failure take(Failure& f) {
  if (f.times == 0) return {};
  if (f.times > 0) --f.times;
  return f;
}

struct Settings {
  json setup = json::object();
  Failure environmentFailure, controllerFailure;
  std::string scriptResult = "null";
  HRESULT scriptError = S_OK;
  bool holdBrowserExit = false;
  DWORD scriptsDelayMs = 0;
} settings;

bool absent(const std::string& name) {
  const json& list = settings.setup.contains("absent") ? settings.setup["absent"] : json::array();
  for (const json& entry : list)
    if (entry.is_string() && entry.get<std::string>() == name) return true;
  return false;
}

// ---- event handlers the host registers ----

struct Handlers {
  std::map<std::int64_t, void*> list;
  std::int64_t next = 1;
  std::int64_t add(void* handler) {
    addRefHost(handler);
    list[next] = handler;
    return next++;
  }
  bool remove(std::int64_t token) {
    auto found = list.find(token);
    if (found == list.end()) return false;
    releaseHost(found->second);
    list.erase(found);
    return true;
  }
};

struct Core;
struct Controller;
struct Environment;

// Environment, controller and web view all stop answering once the browser process "exited".
constexpr HRESULT kGone = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

struct BrowserProcess {
  bool gone = false;
  Controller* controller = nullptr;
  Core* core = nullptr;
  Environment* environment = nullptr;  // while the host holds it
};

// ---- settings object ----

struct SettingsObject : Header {
  std::map<std::string, BOOL> values{{"IsScriptEnabled", TRUE},          {"IsWebMessageEnabled", TRUE},
                                     {"AreDefaultScriptDialogsEnabled", TRUE}, {"IsStatusBarEnabled", TRUE},
                                     {"AreDevToolsEnabled", TRUE},       {"AreDefaultContextMenusEnabled", TRUE},
                                     {"IsZoomControlEnabled", TRUE},     {"IsBuiltInErrorPageEnabled", TRUE},
                                     {"AreBrowserAcceleratorKeysEnabled", TRUE}};
};

template <const char* Name>
HRESULT STDMETHODCALLTYPE putSetting(SettingsObject* self, BOOL value) {
  record({{"call", std::string("ICoreWebView2Settings.put_") + Name}, {"value", value != FALSE}});
  self->values[Name] = value;
  return S_OK;
}
template <const char* Name>
HRESULT STDMETHODCALLTYPE getSetting(SettingsObject* self, BOOL* value) {
  if (!value) return E_POINTER;
  *value = self->values[Name];
  return S_OK;
}

constexpr char kDevTools[] = "AreDevToolsEnabled";
constexpr char kContextMenus[] = "AreDefaultContextMenusEnabled";
constexpr char kScript[] = "IsScriptEnabled";
constexpr char kWebMessage[] = "IsWebMessageEnabled";
constexpr char kDialogs[] = "AreDefaultScriptDialogsEnabled";
constexpr char kStatusBar[] = "IsStatusBarEnabled";
constexpr char kZoom[] = "IsZoomControlEnabled";

constexpr char kBrowserKeys[] = "AreBrowserAcceleratorKeysEnabled";

HRESULT STDMETHODCALLTYPE putBrowserKeys(SettingsObject* self, BOOL value) {
  record({{"call", "ICoreWebView2Settings3.put_AreBrowserAcceleratorKeysEnabled"}, {"value", value != FALSE}});
  self->values[kBrowserKeys] = value;
  return S_OK;
}

#define SETTING(name, constant)                                                          \
  {"ICoreWebView2Settings.get_" name, reinterpret_cast<void*>(&getSetting<constant>)}, \
  {"ICoreWebView2Settings.put_" name, reinterpret_cast<void*>(&putSetting<constant>)}

SettingsObject* newSettings() {
  static void** table = vtableFor("ICoreWebView2Settings9", {
      SETTING("AreDevToolsEnabled", kDevTools), SETTING("AreDefaultContextMenusEnabled", kContextMenus),
      SETTING("IsScriptEnabled", kScript), SETTING("IsWebMessageEnabled", kWebMessage),
      SETTING("AreDefaultScriptDialogsEnabled", kDialogs), SETTING("IsStatusBarEnabled", kStatusBar),
      SETTING("IsZoomControlEnabled", kZoom),
      {"ICoreWebView2Settings3.get_AreBrowserAcceleratorKeysEnabled", reinterpret_cast<void*>(&getSetting<kBrowserKeys>)},
      {"ICoreWebView2Settings3.put_AreBrowserAcceleratorKeysEnabled", reinterpret_cast<void*>(&putBrowserKeys)}});
  auto* s = new SettingsObject;
  s->vtable = table;
  s->refs = 1;
  s->layout = &layout("ICoreWebView2Settings9");
  s->kind = "settings";
  s->destroy = destroyAs<SettingsObject>;
  return s;
}

#undef SETTING

// ---- event args ----

struct MessageArgs : Header {
  std::wstring message;  // the page's string, as postMessage(string) sent it
  std::wstring source;   // the posting document's address
};

HRESULT STDMETHODCALLTYPE argsSource(MessageArgs* self, LPWSTR* out) {
  record({{"call", "ICoreWebView2WebMessageReceivedEventArgs.get_Source"}});
  if (!out) return E_POINTER;
  *out = taskString(self->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE argsAsJson(MessageArgs* self, LPWSTR* out) {
  record({{"call", "ICoreWebView2WebMessageReceivedEventArgs.get_WebMessageAsJson"}});
  if (!out) return E_POINTER;
  *out = taskString(utf16(json(utf8(self->message.c_str())).dump()));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE argsAsString(MessageArgs* self, LPWSTR* out) {
  record({{"call", "ICoreWebView2WebMessageReceivedEventArgs.TryGetWebMessageAsString"}});
  if (!out) return E_POINTER;
  *out = taskString(self->message);
  return S_OK;
}

MessageArgs* newMessageArgs(const std::wstring& message, const std::wstring& source) {
  static void** table = vtableFor("ICoreWebView2WebMessageReceivedEventArgs2", {
      {"ICoreWebView2WebMessageReceivedEventArgs.get_Source", reinterpret_cast<void*>(&argsSource)},
      {"ICoreWebView2WebMessageReceivedEventArgs.get_WebMessageAsJson", reinterpret_cast<void*>(&argsAsJson)},
      {"ICoreWebView2WebMessageReceivedEventArgs.TryGetWebMessageAsString", reinterpret_cast<void*>(&argsAsString)}});
  auto* a = new MessageArgs;
  a->vtable = table;
  a->refs = 1;
  a->layout = &layout("ICoreWebView2WebMessageReceivedEventArgs2");
  a->kind = "webMessageArgs";
  a->destroy = destroyAs<MessageArgs>;
  a->message = message;
  a->source = source;
  return a;
}

// Getters of event-args fields, as the runtime answers them.
template <class Object, class T, T Object::*Field>
HRESULT STDMETHODCALLTYPE getField(Object* self, T* out) {
  if (!out) return E_POINTER;
  *out = self->*Field;
  return S_OK;
}
template <class Object, std::wstring Object::*Field>
HRESULT STDMETHODCALLTYPE getText(Object* self, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = taskString(self->*Field);
  return S_OK;
}

// A fresh object of one layout, holding one reference.
template <class T>
T* newObject(void** table, const char* layoutName, const char* kind) {
  auto* object = new T;
  object->vtable = table;
  object->refs = 1;
  object->layout = &layout(layoutName);
  object->kind = kind;
  object->destroy = destroyAs<T>;
  return object;
}

struct NavigationArgs : Header {
  std::wstring uri;
  BOOL userInitiated = FALSE;
  BOOL redirected = FALSE;
  BOOL cancel = FALSE;
  UINT64 id = 0;
};

HRESULT STDMETHODCALLTYPE navPutCancel(NavigationArgs* self, BOOL cancel) {
  record({{"call", "ICoreWebView2NavigationStartingEventArgs.put_Cancel"}, {"value", cancel != FALSE}});
  self->cancel = cancel;
  return S_OK;
}

NavigationArgs* newNavigationArgs(const std::wstring& uri, bool userInitiated, UINT64 id) {
  using A = NavigationArgs;
  static void** table = vtableFor("ICoreWebView2NavigationStartingEventArgs3", {
      {"ICoreWebView2NavigationStartingEventArgs.get_Uri", reinterpret_cast<void*>(&getText<A, &A::uri>)},
      {"ICoreWebView2NavigationStartingEventArgs.get_IsUserInitiated",
       reinterpret_cast<void*>(&getField<A, BOOL, &A::userInitiated>)},
      {"ICoreWebView2NavigationStartingEventArgs.get_IsRedirected",
       reinterpret_cast<void*>(&getField<A, BOOL, &A::redirected>)},
      {"ICoreWebView2NavigationStartingEventArgs.get_Cancel", reinterpret_cast<void*>(&getField<A, BOOL, &A::cancel>)},
      {"ICoreWebView2NavigationStartingEventArgs.put_Cancel", reinterpret_cast<void*>(&navPutCancel)},
      {"ICoreWebView2NavigationStartingEventArgs.get_NavigationId",
       reinterpret_cast<void*>(&getField<A, UINT64, &A::id>)}});
  auto* a = newObject<A>(table, "ICoreWebView2NavigationStartingEventArgs3", "navigationStartingArgs");
  a->uri = uri;
  a->userInitiated = userInitiated ? TRUE : FALSE;
  a->id = id;
  return a;
}

struct NewWindowArgs : Header {
  std::wstring uri;
  BOOL handled = FALSE;
  BOOL userInitiated = TRUE;
  void* newWindow = nullptr;  // what the host offered, never used
};

HRESULT STDMETHODCALLTYPE windowPutNew(NewWindowArgs* self, void* newWindow) {
  record({{"call", "ICoreWebView2NewWindowRequestedEventArgs.put_NewWindow"}, {"given", newWindow != nullptr}});
  self->newWindow = newWindow;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE windowPutHandled(NewWindowArgs* self, BOOL handled) {
  record({{"call", "ICoreWebView2NewWindowRequestedEventArgs.put_Handled"}, {"value", handled != FALSE}});
  self->handled = handled;
  return S_OK;
}

NewWindowArgs* newWindowArgs(const std::wstring& uri) {
  using A = NewWindowArgs;
  static void** table = vtableFor("ICoreWebView2NewWindowRequestedEventArgs3", {
      {"ICoreWebView2NewWindowRequestedEventArgs.get_Uri", reinterpret_cast<void*>(&getText<A, &A::uri>)},
      {"ICoreWebView2NewWindowRequestedEventArgs.put_NewWindow", reinterpret_cast<void*>(&windowPutNew)},
      {"ICoreWebView2NewWindowRequestedEventArgs.get_NewWindow",
       reinterpret_cast<void*>(&getField<A, void*, &A::newWindow>)},
      {"ICoreWebView2NewWindowRequestedEventArgs.put_Handled", reinterpret_cast<void*>(&windowPutHandled)},
      {"ICoreWebView2NewWindowRequestedEventArgs.get_Handled", reinterpret_cast<void*>(&getField<A, BOOL, &A::handled>)},
      {"ICoreWebView2NewWindowRequestedEventArgs.get_IsUserInitiated",
       reinterpret_cast<void*>(&getField<A, BOOL, &A::userInitiated>)}});
  auto* a = newObject<A>(table, "ICoreWebView2NewWindowRequestedEventArgs3", "newWindowRequestedArgs");
  a->uri = uri;
  return a;
}

struct FailedArgs : Header {
  int failedKind = 0;
};

HRESULT STDMETHODCALLTYPE failedKind(FailedArgs* self, int* out) {
  record({{"call", "ICoreWebView2ProcessFailedEventArgs.get_ProcessFailedKind"}});
  if (!out) return E_POINTER;
  *out = self->failedKind;
  return S_OK;
}

FailedArgs* newFailedArgs(int kind) {
  static void** table = vtableFor("ICoreWebView2ProcessFailedEventArgs3", {
      {"ICoreWebView2ProcessFailedEventArgs.get_ProcessFailedKind", reinterpret_cast<void*>(&failedKind)}});
  auto* a = new FailedArgs;
  a->vtable = table;
  a->refs = 1;
  a->layout = &layout("ICoreWebView2ProcessFailedEventArgs3");
  a->kind = "processFailedArgs";
  a->destroy = destroyAs<FailedArgs>;
  a->failedKind = kind;
  return a;
}

// ---- the web view ----

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

struct Core : Header {
  BrowserProcess* browser = nullptr;
  SettingsObject* settingsObject = nullptr;
  Handlers webMessage, processFailed, navigationStarting, newWindowRequested;
  int scripts = 0;
  // The document shown: a string document's address is about:blank, as the runtime reports it.
  std::wstring source = L"about:blank";
  UINT64 navigations = 0;
  int memoryLevel = 0;  // COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL
  std::map<int, std::string> documentScripts;  // what every new document runs first, by id
  bool errorPageNext = false;  // the runtime's error page comes ahead of the next string document
};

using InvokeHrString = HRESULT(STDMETHODCALLTYPE*)(void*, HRESULT, LPCWSTR);
using InvokeSenderArgs = HRESULT(STDMETHODCALLTYPE*)(void*, void*, void*);

HRESULT STDMETHODCALLTYPE coreSettings(Core* self, SettingsObject** out) {
  record({{"call", "ICoreWebView2.get_Settings"}});
  if (!out) return E_POINTER;
  if (self->browser->gone) return kGone;
  ++self->settingsObject->refs;
  *out = self->settingsObject;
  return S_OK;
}

// Raises NavigationStarting as the runtime does, later and on the user-interface thread; a
// navigation no handler cancels replaces the document.
void startNavigation(Core* core, const std::wstring& uri, const std::wstring& document, bool userInitiated) {
  ++core->refs;
  post([core, uri, document, userInitiated] {
    NavigationArgs* args = newNavigationArgs(uri, userInitiated, ++core->navigations);
    const auto handlers = core->navigationStarting.list;
    for (auto& [token, handler] : handlers)
      reinterpret_cast<InvokeSenderArgs>((*static_cast<void***>(handler))[3])(handler, core, args);
    const bool cancelled = args->cancel != FALSE;
    if (!cancelled) core->source = document;
    record({{"event", "navigationStarting"}, {"uri", utf8(uri.substr(0, 48).c_str())}, {"handlers", handlers.size()},
            {"cancelled", cancelled}, {"source", utf8(core->source.c_str())}});
    drop(args);
    drop(core);
  });
}

// After a lost page process the runtime shows its own error page. "before": its navigation
// starts before the host can answer the loss; "after": once the host has asked for its
// page again, ahead of that page's own navigation.
constexpr const wchar_t* kErrorPage = L"chrome-error://chromewebdata/";

void showErrorPage(Core* core, const std::string& order) {
  if (order == "before") startNavigation(core, kErrorPage, kErrorPage, false);
  if (order == "after") core->errorPageNext = true;
}

void showErrorPageFirst(Core* core) {
  if (!core->errorPageNext) return;
  core->errorPageNext = false;
  startNavigation(core, kErrorPage, kErrorPage, false);
}

HRESULT STDMETHODCALLTYPE coreNavigateToString(Core* self, LPCWSTR html) {
  const std::string bytes = utf8(html);
  char hash[20];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(bytes)));
  json scripts = json::array();
  for (const auto& [id, script] : self->documentScripts) scripts.push_back(script);
  record({{"call", "ICoreWebView2.NavigateToString"}, {"bytes", bytes.size()}, {"fnv1a64", hash},
          {"documentScripts", scripts}});
  if (self->browser->gone) return kGone;
  if (!html) return E_INVALIDARG;
  if (bytes.size() > 2 * 1024 * 1024) return E_INVALIDARG;
  showErrorPageFirst(self);
  // The document's address, as the reference gives it for a string's new page.
  startNavigation(self, L"about:blank", L"about:blank", false);
  return S_OK;
}

// Later, on the user-interface thread; with scriptsDelayMs set, only after that long.
void completeScriptAdded(void* handler, int id) {
  addRefHost(handler);
  auto complete = [handler, id] {
    const std::wstring name = std::to_wstring(id);
    record({{"event", "AddScriptToExecuteOnDocumentCreated.completed"}, {"id", id}});
    // Invoke is the first slot after IUnknown's, whatever the handler's interface
    reinterpret_cast<InvokeHrString>((*static_cast<void***>(handler))[3])(handler, S_OK, name.c_str());
    releaseHost(handler);
  };
  if (settings.scriptsDelayMs == 0) return post(complete);
  std::thread([complete, delay = settings.scriptsDelayMs] {
    Sleep(delay);
    post(complete);
  }).detach();
}

HRESULT STDMETHODCALLTYPE coreAddScript(Core* self, LPCWSTR script, void* handler) {
  const int id = ++self->scripts;
  record({{"call", "ICoreWebView2.AddScriptToExecuteOnDocumentCreated"}, {"script", text(script)}, {"id", id}});
  if (self->browser->gone) return kGone;
  self->documentScripts[id] = utf8(script);
  if (handler) completeScriptAdded(handler, id);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE coreRemoveScript(Core* self, LPCWSTR id) {
  const std::string name = utf8(id);
  const bool known = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos &&
                     self->documentScripts.erase(std::stoi(name)) > 0;
  record({{"call", "ICoreWebView2.RemoveScriptToExecuteOnDocumentCreated"}, {"id", text(id)}, {"known", known}});
  return self->browser->gone ? kGone : S_OK;
}

HRESULT STDMETHODCALLTYPE coreExecuteScript(Core* self, LPCWSTR script, void* handler) {
  record({{"call", "ICoreWebView2.ExecuteScript"}, {"script", text(script)}});
  if (self->browser->gone) return kGone;
  if (handler) {
    addRefHost(handler);
    const HRESULT hr = settings.scriptError;
    const std::wstring result = utf16(settings.scriptResult);
    post([handler, hr, result] {
      reinterpret_cast<InvokeHrString>((*static_cast<void***>(handler))[3])(handler, hr,
                                                                           FAILED(hr) ? L"null" : result.c_str());
      releaseHost(handler);
    });
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE corePutMemoryLevel(Core* self, int level) {
  record({{"call", "ICoreWebView2_19.put_MemoryUsageTargetLevel"}, {"value", level}});
  if (self->browser->gone) return kGone;
  if (level != 0 && level != 1) return E_INVALIDARG;
  self->memoryLevel = level;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE coreReload(Core* self) {
  record({{"call", "ICoreWebView2.Reload"}});
  return self->browser->gone ? kGone : S_OK;
}

HRESULT addHandler(Core* self, Handlers& handlers, const char* name, void* handler, std::int64_t* token) {
  if (!handler || !token) return E_POINTER;
  *token = handlers.add(handler);
  record({{"call", std::string("ICoreWebView2.add_") + name}, {"token", *token}});
  return S_OK;
}
HRESULT removeHandler(Handlers& handlers, const char* name, std::int64_t token) {
  const bool known = handlers.remove(token);
  record({{"call", std::string("ICoreWebView2.remove_") + name}, {"token", token}, {"known", known}});
  return S_OK;
}

// add_<Name> and remove_<Name> of one of the web view's events.
template <Handlers Core::*List, const char* Name>
HRESULT STDMETHODCALLTYPE coreAdd(Core* self, void* handler, std::int64_t* token) {
  return addHandler(self, self->*List, Name, handler, token);
}
template <Handlers Core::*List, const char* Name>
HRESULT STDMETHODCALLTYPE coreRemove(Core* self, std::int64_t token) {
  return removeHandler(self->*List, Name, token);
}
constexpr char kWebMessageReceived[] = "WebMessageReceived";
constexpr char kProcessFailed[] = "ProcessFailed";
constexpr char kNavigationStarting[] = "NavigationStarting";
constexpr char kNewWindowRequested[] = "NewWindowRequested";

void destroyCore(Header* self) {
  auto* core = static_cast<Core*>(self);
  for (auto& [token, handler] : core->webMessage.list) releaseHost(handler);
  for (auto& [token, handler] : core->processFailed.list) releaseHost(handler);
  for (auto& [token, handler] : core->navigationStarting.list) releaseHost(handler);
  for (auto& [token, handler] : core->newWindowRequested.list) releaseHost(handler);
  if (core->browser->core == core) core->browser->core = nullptr;
  drop(core->settingsObject);
  delete core;
}

#define EVENT(list, Name)                                                                     \
  {"ICoreWebView2.add_" #Name, reinterpret_cast<void*>(&coreAdd<&Core::list, k##Name>)}, \
  {"ICoreWebView2.remove_" #Name, reinterpret_cast<void*>(&coreRemove<&Core::list, k##Name>)}

Core* newCore(BrowserProcess* browser) {
  static void** table = vtableFor("ICoreWebView2_28", {
      {"ICoreWebView2.get_Settings", reinterpret_cast<void*>(&coreSettings)},
      {"ICoreWebView2.NavigateToString", reinterpret_cast<void*>(&coreNavigateToString)},
      {"ICoreWebView2.AddScriptToExecuteOnDocumentCreated", reinterpret_cast<void*>(&coreAddScript)},
      {"ICoreWebView2.RemoveScriptToExecuteOnDocumentCreated", reinterpret_cast<void*>(&coreRemoveScript)},
      {"ICoreWebView2.ExecuteScript", reinterpret_cast<void*>(&coreExecuteScript)},
      {"ICoreWebView2.Reload", reinterpret_cast<void*>(&coreReload)},
      EVENT(webMessage, WebMessageReceived), EVENT(processFailed, ProcessFailed),
      EVENT(navigationStarting, NavigationStarting), EVENT(newWindowRequested, NewWindowRequested),
      {"ICoreWebView2_19.get_MemoryUsageTargetLevel",
       reinterpret_cast<void*>(&getField<Core, int, &Core::memoryLevel>)},
      {"ICoreWebView2_19.put_MemoryUsageTargetLevel", reinterpret_cast<void*>(&corePutMemoryLevel)}});
  auto* c = new Core;
  c->vtable = table;
  c->refs = 1;
  c->layout = &layout("ICoreWebView2_28");
  c->kind = "webview";
  c->destroy = destroyCore;
  c->browser = browser;
  c->settingsObject = newSettings();
  browser->core = c;
  return c;
}

#undef EVENT

void exitBrowserSoon(BrowserProcess* browser);

// ---- the controller ----

struct Controller : Header {
  BrowserProcess* browser = nullptr;
  Core* core = nullptr;
  HWND parent = nullptr;
  HWND child = nullptr;
  RECT bounds{};
  BOOL visible = TRUE;
  BOOL allowExternalDrop = TRUE;  // the runtime's default
  bool closed = false;
};

json rectJson(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

HRESULT STDMETHODCALLTYPE ctlGetVisible(Controller* self, BOOL* out) {
  if (!out) return E_POINTER;
  *out = self->visible;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlPutVisible(Controller* self, BOOL visible) {
  record({{"call", "ICoreWebView2Controller.put_IsVisible"}, {"value", visible != FALSE}});
  if (self->closed || self->browser->gone) return kGone;
  self->visible = visible;
  ShowWindow(self->child, visible ? SW_SHOWNA : SW_HIDE);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlGetBounds(Controller* self, RECT* out) {
  if (!out) return E_POINTER;
  *out = self->bounds;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlPutBounds(Controller* self, RECT bounds) {
  RECT client{};
  GetClientRect(self->parent, &client);
  record({{"call", "ICoreWebView2Controller.put_Bounds"}, {"value", rectJson(bounds)}, {"parentClient", rectJson(client)}});
  if (self->closed || self->browser->gone) return kGone;
  self->bounds = bounds;
  MoveWindow(self->child, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlMoveFocus(Controller* self, int reason) {
  record({{"call", "ICoreWebView2Controller.MoveFocus"}, {"reason", reason}});
  if (self->closed || self->browser->gone) return kGone;
  SetFocus(self->child);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlGetParent(Controller* self, HWND* out) {
  if (!out) return E_POINTER;
  *out = self->parent;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlNotifyMoved(Controller* self) {
  record({{"call", "ICoreWebView2Controller.NotifyParentWindowPositionChanged"}});
  return self->closed || self->browser->gone ? kGone : S_OK;
}
HRESULT STDMETHODCALLTYPE ctlClose(Controller* self) {
  record({{"call", "ICoreWebView2Controller.Close"}, {"again", self->closed}});
  // its only web view closed, the browser ends too
  if (!self->closed && !self->browser->gone) {
    self->browser->gone = true;
    exitBrowserSoon(self->browser);
  }
  if (!self->closed && self->child) DestroyWindow(self->child);
  self->child = nullptr;
  self->closed = true;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlPutExternalDrop(Controller* self, BOOL allow) {
  record({{"call", "ICoreWebView2Controller4.put_AllowExternalDrop"}, {"value", allow != FALSE}});
  if (self->closed || self->browser->gone) return kGone;
  self->allowExternalDrop = allow;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlCore(Controller* self, Core** out) {
  record({{"call", "ICoreWebView2Controller.get_CoreWebView2"}});
  if (!out) return E_POINTER;
  if (self->closed || self->browser->gone) return kGone;
  ++self->core->refs;
  *out = self->core;
  return S_OK;
}

void destroyController(Header* self) {
  auto* c = static_cast<Controller*>(self);
  if (c->browser->controller == c) c->browser->controller = nullptr;
  drop(c->core);
  delete c;
}

Controller* newController(BrowserProcess* browser, HWND parent) {
  static void** table = vtableFor("ICoreWebView2Controller4", {
      {"ICoreWebView2Controller.get_IsVisible", reinterpret_cast<void*>(&ctlGetVisible)},
      {"ICoreWebView2Controller.put_IsVisible", reinterpret_cast<void*>(&ctlPutVisible)},
      {"ICoreWebView2Controller.get_Bounds", reinterpret_cast<void*>(&ctlGetBounds)},
      {"ICoreWebView2Controller.put_Bounds", reinterpret_cast<void*>(&ctlPutBounds)},
      {"ICoreWebView2Controller.MoveFocus", reinterpret_cast<void*>(&ctlMoveFocus)},
      {"ICoreWebView2Controller.get_ParentWindow", reinterpret_cast<void*>(&ctlGetParent)},
      {"ICoreWebView2Controller.NotifyParentWindowPositionChanged", reinterpret_cast<void*>(&ctlNotifyMoved)},
      {"ICoreWebView2Controller.Close", reinterpret_cast<void*>(&ctlClose)},
      {"ICoreWebView2Controller.get_CoreWebView2", reinterpret_cast<void*>(&ctlCore)},
      {"ICoreWebView2Controller4.get_AllowExternalDrop",
       reinterpret_cast<void*>(&getField<Controller, BOOL, &Controller::allowExternalDrop>)},
      {"ICoreWebView2Controller4.put_AllowExternalDrop", reinterpret_cast<void*>(&ctlPutExternalDrop)}});
  auto* c = new Controller;
  c->vtable = table;
  c->refs = 1;
  c->layout = &layout("ICoreWebView2Controller4");
  c->kind = "controller";
  c->destroy = destroyController;
  c->browser = browser;
  c->parent = parent;
  c->core = newCore(browser);
  RECT client{};
  GetClientRect(parent, &client);
  c->child = CreateWindowExW(0, L"Static", L"stand-in web view", WS_CHILD | WS_VISIBLE, 0, 0, client.right,
                             client.bottom, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  browser->controller = c;
  return c;
}

// ---- the environment ----

struct Environment : Header {
  BrowserProcess* browser = nullptr;
  Handlers browserExited;
  Handlers newVersion;
};

// add_<Name> and remove_<Name> of one of the environment's events, on the interface that has it.
template <Handlers Environment::*List, const char* Interface, const char* Name>
HRESULT STDMETHODCALLTYPE envAdd(Environment* self, void* handler, std::int64_t* token) {
  if (!handler || !token) return E_POINTER;
  *token = (self->*List).add(handler);
  record({{"call", std::string(Interface) + ".add_" + Name}, {"token", *token}});
  return S_OK;
}
template <Handlers Environment::*List, const char* Interface, const char* Name>
HRESULT STDMETHODCALLTYPE envRemove(Environment* self, std::int64_t token) {
  const bool known = (self->*List).remove(token);
  record({{"call", std::string(Interface) + ".remove_" + Name}, {"token", token}, {"known", known}});
  return S_OK;
}
constexpr char kEnvironment[] = "ICoreWebView2Environment";
constexpr char kEnvironment5[] = "ICoreWebView2Environment5";
constexpr char kBrowserProcessExited[] = "BrowserProcessExited";
constexpr char kNewBrowserVersionAvailable[] = "NewBrowserVersionAvailable";

void destroyEnvironment(Header* self) {
  auto* e = static_cast<Environment*>(self);
  for (auto& [token, handler] : e->browserExited.list) releaseHost(handler);
  for (auto& [token, handler] : e->newVersion.list) releaseHost(handler);
  if (e->browser->environment == e) e->browser->environment = nullptr;
  delete e;
}

struct ExitedArgs : Header {
  int exitKind = 1;  // COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED
  UINT32 processId = 0;
};

ExitedArgs* newExitedArgs() {
  using A = ExitedArgs;
  static void** table = vtableFor("ICoreWebView2BrowserProcessExitedEventArgs", {
      {"get_BrowserProcessExitKind", reinterpret_cast<void*>(&getField<A, int, &A::exitKind>)},
      {"get_BrowserProcessId", reinterpret_cast<void*>(&getField<A, UINT32, &A::processId>)}});
  return newObject<A>(table, "ICoreWebView2BrowserProcessExitedEventArgs", "browserExitedArgs");
}

// Every process of that browser has ended: its environment's handlers hear it.
void fireBrowserExited(BrowserProcess* browser) {
  Environment* environment = browser ? browser->environment : nullptr;
  if (!environment) return record({{"event", "BrowserProcessExited"}, {"error", "no environment"}});
  record({{"event", "BrowserProcessExited"}, {"handlers", environment->browserExited.list.size()}});
  ++environment->refs;
  const auto handlers = environment->browserExited.list;
  for (auto& [token, handler] : handlers) {
    ExitedArgs* args = newExitedArgs();
    reinterpret_cast<InvokeSenderArgs>((*static_cast<void***>(handler))[3])(handler, environment, args);
    drop(args);
  }
  drop(environment);
}

// The browser's other processes end a moment after it, unless the test holds them; the
// environment hears it while the host still holds it.
void exitBrowserSoon(BrowserProcess* browser) {
  if (settings.holdBrowserExit) return;
  std::thread([browser] {
    Sleep(300);
    post([browser] {
      if (browser->environment) fireBrowserExited(browser);
    });
  }).detach();
}

using InvokeHrObject = HRESULT(STDMETHODCALLTYPE*)(void*, HRESULT, void*);

HRESULT STDMETHODCALLTYPE envCreateController(Environment* self, HWND parent, void* handler) {
  wchar_t cls[128] = L"";
  if (parent) GetClassNameW(parent, cls, 128);
  record({{"call", "ICoreWebView2Environment.CreateCoreWebView2Controller"},
          {"parent", reinterpret_cast<std::uintptr_t>(parent)}, {"parentClass", utf8(cls)},
          {"parentIsWindow", IsWindow(parent) != FALSE}});
  if (!handler) return E_POINTER;
  if (self->browser->gone) return kGone;
  if (!IsWindow(parent)) return E_INVALIDARG;
  const Failure failure = take(settings.controllerFailure);
  if (failure.hold) return S_OK;
  if (FAILED(failure.hr) && !failure.viaHandler) return failure.hr;
  askHost(handler, "controllerCompletedHandler", "ICoreWebView2CreateCoreWebView2ControllerCompletedHandler");
  addRefHost(handler);
  BrowserProcess* browser = self->browser;
  post([handler, failure, browser, parent] {
    Controller* controller = FAILED(failure.hr) || !IsWindow(parent) ? nullptr : newController(browser, parent);
    const HRESULT hr = FAILED(failure.hr) ? failure.hr : controller ? S_OK : E_ABORT;
    record({{"event", "CreateCoreWebView2Controller.completed"}, {"hr", hex(hr)}});
    reinterpret_cast<InvokeHrObject>((*static_cast<void***>(handler))[3])(handler, hr, controller);
    if (controller) drop(controller);
    releaseHost(handler);
  });
  return S_OK;
}

#define ENVIRONMENT_EVENT(list, interface, Name)                                             \
  {"add_" #Name, reinterpret_cast<void*>(&envAdd<&Environment::list, interface, k##Name>)}, \
  {"remove_" #Name, reinterpret_cast<void*>(&envRemove<&Environment::list, interface, k##Name>)}

Environment* newEnvironment() {
  static void** table = vtableFor("ICoreWebView2Environment15", {
      {"ICoreWebView2Environment.CreateCoreWebView2Controller", reinterpret_cast<void*>(&envCreateController)},
      ENVIRONMENT_EVENT(browserExited, kEnvironment5, BrowserProcessExited),
      ENVIRONMENT_EVENT(newVersion, kEnvironment, NewBrowserVersionAvailable)});
  auto* e = new Environment;
  e->vtable = table;
  e->refs = 1;
  e->layout = &layout("ICoreWebView2Environment15");
  e->kind = "environment";
  e->destroy = destroyEnvironment;
  e->browser = new BrowserProcess;  // lives as long as the process: events may still name it
  e->browser->environment = e;
  return e;
}

#undef ENVIRONMENT_EVENT

BrowserProcess* currentBrowser = nullptr;

// ---- the notification area, as the host hands it to the system ----

using ShellNotifyFn = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
using TrackPopupMenuFn = BOOL(WINAPI*)(HMENU, UINT, int, int, int, HWND, const RECT*);
using TrackPopupMenuExFn = BOOL(WINAPI*)(HMENU, UINT, int, int, HWND, LPTPMPARAMS);
ShellNotifyFn realShellNotify = nullptr;
TrackPopupMenuFn realTrackPopupMenu = nullptr;
TrackPopupMenuExFn realTrackPopupMenuEx = nullptr;

std::mutex trayLock;
HWND trayWindow = nullptr;
UINT trayMessage = 0;
UINT trayIconId = 0;
UINT trayVersion = 0;
std::string menuChoice;  // the item the next menu picks ("" cancels it)

std::atomic<unsigned> holdNextAddMs{0};

// A busy shell answers an add only after seconds; the calling thread waits all that time.
void holdIconAdd(DWORD action) {
  if (action != NIM_ADD) return;
  const unsigned ms = holdNextAddMs.exchange(0);
  if (ms == 0) return;
  record({{"event", "iconAddHeld"}, {"ms", ms}});
  Sleep(ms);
  record({{"event", "iconAddReleased"}});
}

BOOL WINAPI hookShellNotify(DWORD action, PNOTIFYICONDATAW data) {
  holdIconAdd(action);
  const BOOL ok = realShellNotify(action, data);
  static const char* actions[] = {"NIM_ADD", "NIM_MODIFY", "NIM_DELETE", "NIM_SETFOCUS", "NIM_SETVERSION"};
  json line = {{"event", "Shell_NotifyIconW"}, {"action", action < 5 ? actions[action] : "?"}, {"ok", ok != FALSE}};
  if (data) {
    line["id"] = data->uID;
    line["flags"] = data->uFlags;
    if (data->uFlags & NIF_TIP) line["tip"] = utf8(std::wstring(data->szTip, wcsnlen(data->szTip, 128)).c_str());
    if (data->uFlags & NIF_ICON) line["icon"] = data->hIcon != nullptr;
    std::lock_guard guard(trayLock);
    if (action == NIM_ADD || action == NIM_MODIFY) {
      trayWindow = data->hWnd;
      trayIconId = data->uID;
      if (data->uFlags & NIF_MESSAGE) trayMessage = data->uCallbackMessage;
    }
    if (action == NIM_SETVERSION) {
      trayVersion = data->uVersion;
      line["version"] = data->uVersion;
    }
  }
  record(line);
  return ok;
}

json menuItems(HMENU menu) {
  json items = json::array();
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t buffer[512] = L"";
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = buffer;
    info.cch = 511;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    if (info.fType & MFT_SEPARATOR) {
      items.push_back({{"separator", true}});
      continue;
    }
    items.push_back({{"text", utf8(buffer)}, {"id", info.wID}, {"enabled", !(info.fState & MFS_DISABLED)},
                     {"checked", (info.fState & MFS_CHECKED) != 0}});
  }
  return items;
}

// Instead of showing the menu, records it and picks the item the test asked for.
UINT pickFromMenu(HMENU menu, UINT flags, HWND owner) {
  std::string choice;
  {
    std::lock_guard guard(trayLock);
    choice = std::move(menuChoice);
    menuChoice.clear();
  }
  const json items = menuItems(menu);
  UINT picked = 0;
  for (const json& item : items)
    if (!choice.empty() && item.contains("text") && item["text"] == choice && item["enabled"]) picked = item["id"];
  record({{"event", "TrackPopupMenu"}, {"items", items}, {"picked", choice.empty() ? json(nullptr) : json(choice)},
          {"foreground", GetForegroundWindow() == owner}});
  if (flags & TPM_RETURNCMD) return picked;
  if (picked) PostMessageW(owner, WM_COMMAND, MAKEWPARAM(picked, 0), 0);
  return TRUE;
}

BOOL WINAPI hookTrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND owner, const RECT*) {
  return static_cast<BOOL>(pickFromMenu(menu, flags, owner));
}
BOOL WINAPI hookTrackPopupMenuEx(HMENU menu, UINT flags, int, int, HWND owner, LPTPMPARAMS) {
  return static_cast<BOOL>(pickFromMenu(menu, flags, owner));
}

// Points the executable's imports of one function at a replacement; returns the original.
void* patchImport(const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return nullptr;
  void* original = nullptr;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name; ++desc) {
    if (_stricmp(reinterpret_cast<char*>(base + desc->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (desc->OriginalFirstThunk ? desc->OriginalFirstThunk
                                                                                        : desc->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(byName->Name), function) != 0) continue;
      DWORD old = 0;
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
    }
  }
  return original;
}

void watchTray() {
  static bool done = false;
  if (done) return;
  done = true;
  realShellNotify = reinterpret_cast<ShellNotifyFn>(
      GetProcAddress(LoadLibraryW(L"shell32.dll"), "Shell_NotifyIconW"));
  realTrackPopupMenu = reinterpret_cast<TrackPopupMenuFn>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "TrackPopupMenu"));
  realTrackPopupMenuEx =
      reinterpret_cast<TrackPopupMenuExFn>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "TrackPopupMenuEx"));
  const bool icon = patchImport("shell32.dll", "Shell_NotifyIconW", reinterpret_cast<void*>(&hookShellNotify));
  const bool menu = patchImport("user32.dll", "TrackPopupMenu", reinterpret_cast<void*>(&hookTrackPopupMenu));
  const bool menuEx = patchImport("user32.dll", "TrackPopupMenuEx", reinterpret_cast<void*>(&hookTrackPopupMenuEx));
  record({{"event", "watching"}, {"Shell_NotifyIconW", icon}, {"TrackPopupMenu", menu}, {"TrackPopupMenuEx", menuEx}});
}

// What an Explorer that starts again does: it has forgotten the icon and tells every
// top-level window with TaskbarCreated; it may be slow to take the icon back.
void restartShell(const json& command) {
  HWND window;
  UINT id;
  {
    std::lock_guard guard(trayLock);
    window = trayWindow;
    id = trayIconId;
  }
  holdNextAddMs = command.value("holdAddMs", 0u);
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  const bool forgot = window && realShellNotify(NIM_DELETE, &data);
  const bool told = window && PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  record({{"event", "shellRestarted"}, {"forgot", forgot}, {"told", told}});
}

// A message the system sends the tray's window (the icon's owner), as "post" does the main one.
void postToTray(const json& command) {
  HWND window;
  {
    std::lock_guard guard(trayLock);
    window = trayWindow;
  }
  const bool posted = window && PostMessageW(window, command.value("message", 0u), command.value("wParam", 0ull),
                                             command.value("lParam", 0ll));
  record({{"event", "postedToTray"}, {"ok", posted}});
}

// A click on the icon, delivered the way the shell does for the icon's version.
void clickIcon(const std::string& button) {
  HWND window;
  UINT message, id, version;
  {
    std::lock_guard guard(trayLock);
    window = trayWindow;
    message = trayMessage;
    id = trayIconId;
    version = trayVersion;
  }
  if (!window || !message) {
    record({{"event", "trayClick"}, {"error", "no icon"}});
    return;
  }
  auto send = [&](UINT event) {
    const WPARAM wParam = version >= 4 ? MAKEWPARAM(10, 10) : id;
    const LPARAM lParam = version >= 4 ? MAKELPARAM(event, id) : event;
    PostMessageW(window, message, wParam, lParam);
  };
  if (button == "right") {
    send(WM_RBUTTONDOWN);
    send(WM_RBUTTONUP);
    if (version >= 4) send(WM_CONTEXTMENU);
  } else {
    send(WM_LBUTTONDOWN);
    send(WM_LBUTTONUP);
    if (version >= 4) send(NIN_SELECT);
  }
  record({{"event", "trayClick"}, {"button", button}});
}

// ---- the test's commands ----

// From the document shown unless the test names another source.
void fireWebMessage(const std::wstring& message, const json& source) {
  Core* core = currentBrowser ? currentBrowser->core : nullptr;
  if (!core) return record({{"event", "webMessage"}, {"error", "no web view"}});
  const std::wstring from = source.is_string() ? utf16(source.get<std::string>()) : core->source;
  record({{"event", "webMessage"}, {"handlers", core->webMessage.list.size()}, {"source", utf8(from.c_str())}});
  for (auto& [token, handler] : core->webMessage.list) {
    MessageArgs* args = newMessageArgs(message, from);
    reinterpret_cast<InvokeSenderArgs>((*static_cast<void***>(handler))[3])(handler, core, args);
    drop(args);
  }
}

// A request the page or the listener makes (window.open, a link with a target): unless a
// handler takes it, the runtime opens a window of its own.
void fireNewWindow(const std::wstring& uri) {
  Core* core = currentBrowser ? currentBrowser->core : nullptr;
  if (!core) return record({{"event", "newWindowRequested"}, {"error", "no web view"}});
  NewWindowArgs* args = newWindowArgs(uri);
  const auto handlers = core->newWindowRequested.list;
  for (auto& [token, handler] : handlers)
    reinterpret_cast<InvokeSenderArgs>((*static_cast<void***>(handler))[3])(handler, core, args);
  record({{"event", "newWindowRequested"}, {"handlers", handlers.size()}, {"handled", args->handled != FALSE},
          {"windowOpened", !args->handled}});
  drop(args);
}

void fireProcessFailed(int kind, const std::string& errorPage) {
  Core* core = currentBrowser ? currentBrowser->core : nullptr;
  if (!core) return record({{"event", "processFailed"}, {"error", "no web view"}});
  record({{"event", "processFailed"}, {"kind", kind}, {"handlers", core->processFailed.list.size()}});
  BrowserProcess* browser = currentBrowser;
  if (kind == 0) {
    browser->gone = true;  // the browser process exited: everything it served is dead
    exitBrowserSoon(browser);
  }
  if (kind == 1) showErrorPage(core, errorPage);
  ++core->refs;
  const auto handlers = core->processFailed.list;
  for (auto& [token, handler] : handlers) {
    FailedArgs* args = newFailedArgs(kind);
    reinterpret_cast<InvokeSenderArgs>((*static_cast<void***>(handler))[3])(handler, core, args);
    drop(args);
  }
  drop(core);
}

// The runtime was updated: the environment's listeners hear of it, with no arguments to read.
void fireNewBrowserVersion() {
  Environment* environment = currentBrowser ? currentBrowser->environment : nullptr;
  if (!environment) return record({{"event", "newBrowserVersion"}, {"error", "no environment"}});
  record({{"event", "newBrowserVersion"}, {"handlers", environment->newVersion.list.size()}});
  ++environment->refs;
  const auto handlers = environment->newVersion.list;
  for (auto& [token, handler] : handlers)
    reinterpret_cast<InvokeSenderArgs>((*static_cast<void***>(handler))[3])(handler, environment, nullptr);
  drop(environment);
}

void apply(const json& command) {
  const std::string name = command.value("cmd", "");
  record({{"event", "command"}, {"command", command}});
  if (name == "message") {
    fireWebMessage(utf16(command.value("text", "")), command.value("source", json()));
  } else if (name == "navigate") {
    // what a dropped file or link, a history gesture or a link in the page starts
    Core* core = currentBrowser ? currentBrowser->core : nullptr;
    const std::wstring uri = utf16(command.value("uri", ""));
    if (core) startNavigation(core, uri, uri, command.value("userInitiated", true));
  } else if (name == "newWindow") {
    fireNewWindow(utf16(command.value("uri", "")));
  } else if (name == "scriptResult") {
    settings.scriptResult = command.value("json", "null");
    settings.scriptError = command.contains("hr") ? parseHr(command["hr"]) : S_OK;
  } else if (name == "processFailed") {
    fireProcessFailed(command.value("kind", 1), command.value("errorPage", ""));
  } else if (name == "browserExited") {
    fireBrowserExited(currentBrowser);
  } else if (name == "fail") {
    // failures for the environments and controllers made from now on
    settings.environmentFailure = readFailure(command, "environment");
    settings.controllerFailure = readFailure(command, "controller");
  } else if (name == "tray") {
    {
      std::lock_guard guard(trayLock);
      menuChoice = command.value("choose", "");
    }
    clickIcon(command.value("button", "right"));
  } else if (name == "newBrowserVersion") {
    fireNewBrowserVersion();
  } else if (name == "post") {
    // a message the system sends the main window (the controller's parent)
    HWND window = currentBrowser && currentBrowser->controller ? currentBrowser->controller->parent : nullptr;
    const bool posted = window && PostMessageW(window, command.value("message", 0u), command.value("wParam", 0ull),
                                               command.value("lParam", 0ll));
    record({{"event", "posted"}, {"ok", posted}});
  } else if (name == "restartShell") {
    restartShell(command);
  } else if (name == "postTray") {
    postToTray(command);
  } else if (name == "close") {
    if (currentBrowser && currentBrowser->controller) PostMessageW(currentBrowser->controller->parent, WM_CLOSE, 0, 0);
  }
}

// ---- the control connection ----

SOCKET control = INVALID_SOCKET;

bool readLine(std::string& buffer, std::string& line) { return io::readLine(control, buffer, line); }

void connectControl() {
  const std::string port = env("SONVELLA_STANDIN_PORT");
  if (port.empty() || control != INVALID_SOCKET) return;
  control = io::connectLoopback(port);
  if (control == INVALID_SOCKET) {
    record({{"event", "control"}, {"error", WSAGetLastError()}});
    return;
  }
  const char hello[] = "{\"hello\":true}\n";
  send(control, hello, sizeof hello - 1, 0);
  auto* buffer = new std::string;
  std::string line;
  if (readLine(*buffer, line)) {
    settings.setup = json::parse(line, nullptr, false);
    if (settings.setup.is_discarded()) settings.setup = json::object();
    settings.environmentFailure = readFailure(settings.setup, "environment");
    settings.controllerFailure = readFailure(settings.setup, "controller");
    settings.holdBrowserExit = settings.setup.value("browserExit", "") == "hold";
    settings.scriptsDelayMs = settings.setup.value("scriptsDelayMs", 0u);
    record({{"event", "setup"}, {"setup", settings.setup}});
  }
  std::thread([buffer] {
    std::string command;
    while (readLine(*buffer, command)) {
      json parsed = json::parse(command, nullptr, false);
      if (parsed.is_discarded()) continue;
      post([parsed] { apply(parsed); });
    }
  }).detach();
}

void startOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  uiThread = GetCurrentThreadId();
  WNDCLASSW cls{};
  cls.lpfnWndProc = postProcedure;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"StandinWebView2Post";
  RegisterClassW(&cls);
  postWindow = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, cls.hInstance, nullptr);
  watchTray();
  connectControl();
}

json readOption(void* options, const char* getter) {
  using GetString = HRESULT(STDMETHODCALLTYPE*)(void*, LPWSTR*);
  LPWSTR value = reinterpret_cast<LPWSTR>(1);  // an untouched out-parameter shows
  const HRESULT hr = slotOf<GetString>(options, "ICoreWebView2EnvironmentOptions", getter)(options, &value);
  json out;
  if (FAILED(hr)) {
    out = {{"hr", hex(hr)}};
  } else if (value == reinterpret_cast<LPWSTR>(1)) {
    out = {{"untouched", true}};
  } else {
    out = text(value);
    CoTaskMemFree(value);
  }
  return out;
}

}  // namespace
}  // namespace standin

using namespace standin;

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, void* options, void* handler) {
  openRecord();
  startOnce();
  json line = {{"call", "CreateWebViewEnvironmentWithOptionsInternal"},
               {"checkRunningInstance", checkRunningInstance}, {"runtimeType", runtimeType},
               {"userDataFolder", text(userDataFolder)}, {"uiThread", uiThread == GetCurrentThreadId()}};
  if (options) {
    line["additionalBrowserArguments"] = readOption(options, "get_AdditionalBrowserArguments");
    line["language"] = readOption(options, "get_Language");
    line["targetCompatibleBrowserVersion"] = readOption(options, "get_TargetCompatibleBrowserVersion");
    using GetBool = HRESULT(STDMETHODCALLTYPE*)(void*, BOOL*);
    BOOL sso = 2;
    slotOf<GetBool>(options, "ICoreWebView2EnvironmentOptions", "get_AllowSingleSignOnUsingOSPrimaryAccount")(options, &sso);
    line["allowSingleSignOn"] = sso;
  }
  record(line);
  if (options) {
    askHost(options, "environmentOptions", "ICoreWebView2EnvironmentOptions");
    for (const char* later : {"ICoreWebView2EnvironmentOptions2", "ICoreWebView2EnvironmentOptions3",
                              "ICoreWebView2EnvironmentOptions4", "ICoreWebView2EnvironmentOptions5",
                              "ICoreWebView2EnvironmentOptions6", "ICoreWebView2EnvironmentOptions7",
                              "ICoreWebView2EnvironmentOptions8"})
      askHost(options, "environmentOptions", later);
  }
  if (!handler) return E_POINTER;
  const Failure failure = take(settings.environmentFailure);
  if (failure.hold) return S_OK;
  if (FAILED(failure.hr) && !failure.viaHandler) return failure.hr;
  askHost(handler, "environmentCompletedHandler", "ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler");
  addRefHost(handler);
  post([handler, failure] {
    Environment* environment = FAILED(failure.hr) ? nullptr : newEnvironment();
    if (environment) currentBrowser = environment->browser;
    record({{"event", "CreateWebViewEnvironment.completed"}, {"hr", hex(failure.hr)}});
    reinterpret_cast<InvokeHrObject>((*static_cast<void***>(handler))[3])(handler, failure.hr, environment);
    if (environment) drop(environment);
    releaseHost(handler);
  });
  return S_OK;
}
