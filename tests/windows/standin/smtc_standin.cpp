// The system's media controls for the tests: a DLL that Wine's RoGetActivationFactory loads
// for Windows.Media.SystemMediaTransportControls, Windows.Foundation.Uri and
// Windows.Storage.Streams.RandomAccessStreamReference once it is registered under
// HKLM\Software\Microsoft\WindowsRuntime\ActivatableClassId\<class> (DllPath). Its objects are
// laid out from the published interface table (vtables.h, generated at build time); every slot
// left unimplemented records its name and returns E_NOTIMPL. It records what the host sets and
// presses buttons from a thread of its own, as the system does.
//
// SONVELLA_SMTC_LOG   file that gets one JSON line per call and event
// SONVELLA_SMTC_PORT  loopback port of the test's control server: the first line it sends is
//                     the set-up, each later line a command: {"cmd":"press","button":N}
//
// Set-up keys: "refuse" (GetForWindow fails with this code), "pressOnRemove" (a button pressed
// from another thread while the host removes its handler, as a late press of the system's).
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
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

using generated::kLayouts;
using generated::Layout;

std::string utf8(const wchar_t* text, std::size_t length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

using io::env;

io::Record theRecord;
void record(json line) { theRecord.write(std::move(line)); }

// ---- Runtime strings, read through the system's own combase ----

std::string text(void* hstring) {
  using RawBuffer = const wchar_t*(WINAPI*)(void*, UINT32*);
  static const auto raw = reinterpret_cast<RawBuffer>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(L"combase.dll"), "WindowsGetStringRawBuffer")));
  UINT32 length = 0;
  const wchar_t* buffer = raw ? raw(hstring, &length) : nullptr;
  return buffer ? utf8(buffer, length) : std::string();
}

// ---- layouts and objects ----

const Layout& layout(const char* name) {
  for (const Layout& l : kLayouts)
    if (std::strcmp(l.name, name) == 0) return l;
  std::abort();
}

const IID* iidOf(const char* name) {
  for (const auto& known : generated::kInterfaces)
    if (std::strcmp(known.name, name) == 0) return &known.iid;
  return nullptr;
}

std::string iidText(REFIID iid) {
  for (const auto& known : generated::kInterfaces)
    if (IsEqualIID(iid, known.iid)) return known.name;
  wchar_t buffer[64];
  StringFromGUID2(iid, buffer, 64);
  return utf8(buffer, std::wcslen(buffer));
}

// Every object begins with its vtable pointer, as COM wants.
struct Object {
  void** vtable = nullptr;
  LONG refs = 1;
  const Layout* layout = nullptr;
  const char* kind = "";
  std::string value;  // a Uri's or a stream reference's address
  int button = -1;    // an event args' button
};

Object* musicAlbum();  // the music properties' second interface

HRESULT STDMETHODCALLTYPE queryInterface(Object* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  bool answered = IsEqualIID(iid, IID_IUnknown);
  for (int i = 0; !answered && i < self->layout->chainLength; ++i)
    if (const IID* known = iidOf(self->layout->chain[i])) answered = IsEqualIID(iid, *known);
  Object* answer = self;
  if (!answered && std::strcmp(self->kind, "music") == 0 && IsEqualIID(iid, *iidOf("IMusicDisplayProperties2"))) {
    answer = musicAlbum();
    answered = true;
  }
  record({{"call", "IUnknown.QueryInterface"}, {"object", self->kind}, {"iid", iidText(iid)}, {"answered", answered}});
  if (!answered) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  InterlockedIncrement(&answer->refs);
  *out = answer;
  return S_OK;
}

ULONG STDMETHODCALLTYPE addRef(Object* self) { return static_cast<ULONG>(InterlockedIncrement(&self->refs)); }

ULONG STDMETHODCALLTYPE releaseObject(Object* self) {
  const LONG left = InterlockedDecrement(&self->refs);
  if (left == 0) delete self;
  return static_cast<ULONG>(left);
}

int slotIndex(const Layout& l, const std::string& method) {
  for (int i = 0; i < l.count; ++i) {
    const char* dot = std::strchr(l.slots[i], '.');
    if (method == l.slots[i] || (dot && method == dot + 1)) return i;
  }
  std::abort();  // a method name the table does not have: a typo here, not a host fault
}

std::mutex tableLock;

void** vtableFor(const char* layoutName, const std::vector<std::pair<const char*, void*>>& implemented) {
  static std::map<std::string, std::vector<void*>> all;
  std::lock_guard guard(tableLock);
  auto found = all.find(layoutName);
  if (found != all.end()) return found->second.data();
  const Layout& l = layout(layoutName);
  std::vector<void*> slots(l.stubs, l.stubs + l.count);
  slots[0] = reinterpret_cast<void*>(&queryInterface);
  slots[1] = reinterpret_cast<void*>(&addRef);
  slots[2] = reinterpret_cast<void*>(&releaseObject);
  for (const auto& [method, fn] : implemented) slots[slotIndex(l, method)] = fn;
  return all.emplace(layoutName, std::move(slots)).first->second.data();
}

template <class Fn>
void* slot(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

Object* make(const char* layoutName, const char* kind, const std::vector<std::pair<const char*, void*>>& implemented = {}) {
  auto* object = new Object;
  object->vtable = vtableFor(layoutName, implemented);
  object->layout = &layout(layoutName);
  object->kind = kind;
  return object;
}

// ---- the host's objects: its press handler ----

using HostQuery = HRESULT(STDMETHODCALLTYPE*)(void*, REFIID, void**);
using HostCount = ULONG(STDMETHODCALLTYPE*)(void*);
using HostInvoke = HRESULT(STDMETHODCALLTYPE*)(void*, void* sender, void* args);

void** slotsOf(void* object) { return *static_cast<void***>(object); }
void addRefHost(void* object) { reinterpret_cast<HostCount>(slotsOf(object)[1])(object); }
void releaseHost(void* object) { reinterpret_cast<HostCount>(slotsOf(object)[2])(object); }

bool hostAnswers(void* object, const IID& iid) {
  void* answer = nullptr;
  const HRESULT hr = reinterpret_cast<HostQuery>(slotsOf(object)[0])(object, iid, &answer);
  if (SUCCEEDED(hr) && answer) releaseHost(answer);
  return SUCCEEDED(hr) && answer;
}

// ---- what the host has set ----

struct Display {
  int type = 0;
  std::string title, artist, album, thumbnail;
  json asJson() const {
    return {{"type", type}, {"title", title}, {"artist", artist}, {"album", album}, {"thumbnail", thumbnail}};
  }
};

std::mutex stateLock;  // guards everything below
json setup = json::object();
Display pending;
std::map<std::int64_t, void*> handlers;  // token -> the host's handler, held
std::int64_t nextToken = 1;
Object* controls = nullptr;
Object* updater = nullptr;
Object* music = nullptr;

// Calls each handler with an args object for button, on the calling thread.
void press(const std::vector<void*>& targets, int button, const char* when) {
  Object* args = make("ISystemMediaTransportControlsButtonPressedEventArgs", "buttonPressedArgs",
                      {{"get_Button", slot(+[](Object* self, int* out) -> HRESULT {
                         if (!out) return E_POINTER;
                         *out = self->button;
                         return S_OK;
                       })}});
  args->button = button;
  for (void* handler : targets) {
    const HRESULT hr = reinterpret_cast<HostInvoke>(slotsOf(handler)[3])(handler, controls, args);
    record({{"event", "pressed"}, {"button", button}, {"when", when}, {"hr", static_cast<long>(hr)}});
    releaseHost(handler);
  }
  if (targets.empty()) record({{"event", "pressed"}, {"button", button}, {"when", when}, {"handlers", 0}});
  releaseObject(args);
}

void pressNow(int button) {
  std::vector<void*> targets;
  {
    std::lock_guard guard(stateLock);
    for (auto& [token, handler] : handlers) {
      addRefHost(handler);
      targets.push_back(handler);
    }
  }
  press(targets, button, "command");
}

// ---- music properties ----

constexpr char kTitle[] = "title", kArtist[] = "artist", kAlbum[] = "album";

template <std::string Display::*Field, const char* Name>
HRESULT STDMETHODCALLTYPE putText(Object* self, void* value) {
  const std::string set = text(value);
  record({{"call", std::string(self->layout->name) + ".put"}, {"field", Name}, {"value", set}});
  std::lock_guard guard(stateLock);
  pending.*Field = set;
  return S_OK;
}

Object* musicAlbum() {
  return make("IMusicDisplayProperties2", "musicAlbum", {{"put_AlbumTitle", slot(&putText<&Display::album, kAlbum>)}});
}

Object* newMusic() {
  return make("IMusicDisplayProperties", "music",
              {{"put_Title", slot(&putText<&Display::title, kTitle>)}, {"put_Artist", slot(&putText<&Display::artist, kArtist>)}});
}

// ---- display updater ----

Object* newUpdater() {
  return make("ISystemMediaTransportControlsDisplayUpdater", "displayUpdater",
              {{"put_Type", slot(+[](Object*, int type) -> HRESULT {
                 record({{"call", "ISystemMediaTransportControlsDisplayUpdater.put_Type"}, {"value", type}});
                 std::lock_guard guard(stateLock);
                 pending.type = type;
                 return S_OK;
               })},
               {"put_Thumbnail", slot(+[](Object*, Object* reference) -> HRESULT {
                 const std::string address = reference ? reference->value : "";
                 record({{"call", "ISystemMediaTransportControlsDisplayUpdater.put_Thumbnail"}, {"uri", address}});
                 std::lock_guard guard(stateLock);
                 pending.thumbnail = address;
                 return S_OK;
               })},
               {"get_MusicProperties", slot(+[](Object*, Object** out) -> HRESULT {
                 if (!out) return E_POINTER;
                 std::lock_guard guard(stateLock);
                 addRef(music);
                 *out = music;
                 return S_OK;
               })},
               {"Update", slot(+[](Object*) -> HRESULT {
                 json shown;
                 {
                   std::lock_guard guard(stateLock);
                   shown = pending.asJson();
                 }
                 record({{"call", "ISystemMediaTransportControlsDisplayUpdater.Update"}, {"display", shown}});
                 return S_OK;
               })}});
}

// ---- the controls ----

HRESULT STDMETHODCALLTYPE putStatus(Object*, int status) {
  record({{"call", "ISystemMediaTransportControls.put_PlaybackStatus"}, {"value", status}});
  return S_OK;
}

template <const char* Name>
HRESULT STDMETHODCALLTYPE putEnabled(Object*, unsigned char value) {
  record({{"call", std::string("ISystemMediaTransportControls.put_") + Name}, {"value", value != 0}});
  return S_OK;
}
constexpr char kEnabled[] = "IsEnabled", kPlay[] = "IsPlayEnabled", kPause[] = "IsPauseEnabled", kStop[] = "IsStopEnabled";

HRESULT STDMETHODCALLTYPE addPressed(Object*, void* handler, std::int64_t* token) {
  if (!handler || !token) return E_POINTER;
  const bool asked = hostAnswers(handler, *iidOf("ITypedEventHandlerButtonPressed"));
  const IID agile = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
  const bool isAgile = hostAnswers(handler, agile);
  addRefHost(handler);
  std::lock_guard guard(stateLock);
  *token = nextToken++;
  handlers[*token] = handler;
  record({{"call", "ISystemMediaTransportControls.add_ButtonPressed"}, {"token", *token},
          {"handlerAnswers", asked}, {"agile", isAgile}});
  return S_OK;
}

HRESULT STDMETHODCALLTYPE removePressed(Object*, std::int64_t token) {
  void* handler = nullptr;
  int late = -1;
  {
    std::lock_guard guard(stateLock);
    auto found = handlers.find(token);
    if (found != handlers.end()) {
      handler = found->second;
      handlers.erase(found);
    }
    late = setup.value("pressOnRemove", -1);
  }
  record({{"call", "ISystemMediaTransportControls.remove_ButtonPressed"}, {"token", token}, {"known", handler != nullptr}});
  if (!handler) return S_OK;
  // The system may still be delivering a press while the handler goes.
  if (late >= 0) std::thread([handler, late] { press({handler}, late, "removing"); }).join();
  else releaseHost(handler);
  return S_OK;
}

Object* newControls() {
  return make("ISystemMediaTransportControls", "controls",
              {{"put_PlaybackStatus", slot(&putStatus)},
               {"get_DisplayUpdater", slot(+[](Object*, Object** out) -> HRESULT {
                 if (!out) return E_POINTER;
                 std::lock_guard guard(stateLock);
                 addRef(updater);
                 *out = updater;
                 return S_OK;
               })},
               {"put_IsEnabled", slot(&putEnabled<kEnabled>)},
               {"put_IsPlayEnabled", slot(&putEnabled<kPlay>)},
               {"put_IsPauseEnabled", slot(&putEnabled<kPause>)},
               {"put_IsStopEnabled", slot(&putEnabled<kStop>)},
               {"add_ButtonPressed", slot(&addPressed)},
               {"remove_ButtonPressed", slot(&removePressed)}});
}

// ---- the three activation factories ----

HRESULT STDMETHODCALLTYPE getForWindow(Object*, HWND window, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  HRESULT refusal = S_OK;
  {
    std::lock_guard guard(stateLock);
    if (setup.contains("refuse")) refusal = static_cast<HRESULT>(std::stoul(setup["refuse"].get<std::string>(), nullptr, 16));
  }
  char cls[128] = "";
  GetClassNameA(window, cls, sizeof cls);
  record({{"call", "ISystemMediaTransportControlsInterop.GetForWindow"}, {"window", reinterpret_cast<std::uintptr_t>(window)},
          {"windowClass", cls}, {"iid", iidText(iid)}, {"refused", FAILED(refusal)}});
  if (FAILED(refusal)) return refusal;
  if (!IsEqualIID(iid, *iidOf("ISystemMediaTransportControls"))) return E_NOINTERFACE;
  std::lock_guard guard(stateLock);
  if (!controls) {
    music = newMusic();
    updater = newUpdater();
    controls = newControls();
  }
  addRef(controls);
  *out = controls;
  return S_OK;
}

Object* newFactory(const std::string& className) {
  if (className == "Windows.Media.SystemMediaTransportControls")
    return make("ISystemMediaTransportControlsInterop", "controlsFactory", {{"GetForWindow", slot(&getForWindow)}});
  if (className == "Windows.Foundation.Uri")
    return make("IUriRuntimeClassFactory", "uriFactory", {{"CreateUri", slot(+[](Object*, void* uri, Object** out) -> HRESULT {
                  if (!out) return E_POINTER;
                  Object* made = make("IInspectable", "uri");
                  made->value = text(uri);
                  record({{"call", "IUriRuntimeClassFactory.CreateUri"}, {"uri", made->value}});
                  *out = made;
                  return S_OK;
                })}});
  if (className == "Windows.Storage.Streams.RandomAccessStreamReference")
    return make("IRandomAccessStreamReferenceStatics", "streamReferences",
                {{"CreateFromUri", slot(+[](Object*, Object* uri, Object** out) -> HRESULT {
                  if (!out || !uri) return E_POINTER;
                  Object* made = make("IInspectable", "streamReference");
                  made->value = uri->value;
                  record({{"call", "IRandomAccessStreamReferenceStatics.CreateFromUri"}, {"uri", made->value}});
                  *out = made;
                  return S_OK;
                })}});
  return nullptr;
}

// ---- the control connection ----

SOCKET control = INVALID_SOCKET;

bool readLine(std::string& buffer, std::string& line) { return io::readLine(control, buffer, line); }

// Takes the set-up from the first line; the commands then run on this connection's own
// thread, which is where the presses come from.
void connectControl() {
  const std::string port = env("SONVELLA_SMTC_PORT");
  if (port.empty()) return;
  control = io::connectLoopback(port);
  if (control == INVALID_SOCKET) {
    record({{"event", "control"}, {"error", WSAGetLastError()}});
    return;
  }
  auto* buffer = new std::string;
  std::string line;
  if (readLine(*buffer, line)) {
    json parsed = json::parse(line, nullptr, false);
    std::lock_guard guard(stateLock);
    if (parsed.is_object()) setup = parsed;
  }
  record({{"event", "setup"}, {"setup", setup}});
  std::thread([buffer] {
    std::string command;
    while (readLine(*buffer, command)) {
      const json parsed = json::parse(command, nullptr, false);
      if (!parsed.is_object()) continue;
      record({{"event", "command"}, {"command", parsed}});
      if (parsed.value("cmd", "") == "press") pressNow(parsed.value("button", -1));
    }
  }).detach();
}

void startOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = env("SONVELLA_SMTC_LOG");
    theRecord.open(std::wstring(path.begin(), path.end()));  // an ASCII path the test makes
    connectControl();
  });
}

}  // namespace

namespace generated {
template <int L, int S>
HRESULT STDMETHODCALLTYPE notImplemented(void* self) {
  record({{"call", kLayouts[L].slots[S]}, {"object", static_cast<Object*>(self)->kind}, {"notImplemented", true}});
  return E_NOTIMPL;
}
}  // namespace generated

}  // namespace standin

using namespace standin;

extern "C" __declspec(dllexport) HRESULT WINAPI DllGetActivationFactory(void* classId, void** factory) {
  startOnce();
  const std::string name = text(classId);
  Object* made = factory ? newFactory(name) : nullptr;
  record({{"call", "DllGetActivationFactory"}, {"class", name}, {"answered", made != nullptr}});
  if (!factory) return E_POINTER;
  *factory = made;
  return made ? S_OK : CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }
