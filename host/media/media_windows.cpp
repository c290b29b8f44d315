// The system's media controls for the player window (System Media Transport Controls), over
// the Windows Runtime. combase.dll comes from the system directory at run time, so the program
// imports no new DLL, and a system without the Runtime or the controls leaves things as they
// were. Every call into the controls is made on the user-interface thread; only the press
// handler runs on the system's threads.
#include <windows.h>

#include <atomic>
#include <cwctype>
#include <functional>
#include <mutex>
#include <string>

#include "base/diagnostics.h"
#include "base/text_windows.h"
#include "media.h"
#include "winrt_com.h"

namespace {

using namespace media::winrt;

using GetFactoryFn = HRESULT(WINAPI*)(HString classId, REFIID iid, void** factory);
using CreateStringFn = HRESULT(WINAPI*)(const wchar_t* text, UINT32 length, HString* string);
using DeleteStringFn = HRESULT(WINAPI*)(HString string);

struct Runtime {
  GetFactoryFn getFactory = nullptr;
  CreateStringFn createString = nullptr;
  DeleteStringFn deleteString = nullptr;
} runtime;

bool loadRuntime() {
  if (runtime.getFactory) return true;
  const HMODULE combase = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!combase) return false;
  auto proc = [combase](const char* name) { return reinterpret_cast<void*>(GetProcAddress(combase, name)); };
  Runtime found;
  found.getFactory = reinterpret_cast<GetFactoryFn>(proc("RoGetActivationFactory"));
  found.createString = reinterpret_cast<CreateStringFn>(proc("WindowsCreateString"));
  found.deleteString = reinterpret_cast<DeleteStringFn>(proc("WindowsDeleteString"));
  if (!found.getFactory || !found.createString || !found.deleteString) return false;
  runtime = found;
  return true;
}

// A Runtime string for the length of one call.
struct RtString {
  HString handle = nullptr;
  explicit RtString(const std::wstring& text) {
    if (FAILED(runtime.createString(text.c_str(), static_cast<UINT32>(text.size()), &handle))) handle = nullptr;
  }
  ~RtString() {
    if (handle) runtime.deleteString(handle);
  }
  RtString(const RtString&) = delete;
  RtString& operator=(const RtString&) = delete;
};

template <class T>
T* factory(const wchar_t* className) {
  T* found = nullptr;
  const RtString name(className);
  if (FAILED(runtime.getFactory(name.handle, T::iid, reinterpret_cast<void**>(&found)))) return nullptr;
  return found;
}

template <class T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// Presses come on the system's threads. After stop() has taken the lock and cleared `live`,
// no press reaches the host any more, even one the system delivers late.
struct PressHandler final : ITypedEventHandlerButtonPressed {
  std::atomic<LONG> refs{1};
  std::mutex lock;
  bool live = true;
  std::function<void(media::Button)> onPress;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid) || IsEqualIID(riid, kIAgileObject)) {
      *out = static_cast<ITypedEventHandlerButtonPressed*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = --refs;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, ISystemMediaTransportControlsButtonPressedEventArgs* args) override {
    int button = -1;
    if (!args || FAILED(args->get_Button(&button))) return S_OK;
    media::Button pressed;
    switch (button) {
      case kButtonPlay: pressed = media::Button::Play; break;
      case kButtonPause: pressed = media::Button::Pause; break;
      case kButtonStop: pressed = media::Button::Stop; break;
      default: return S_OK;
    }
    std::lock_guard guard(lock);
    if (live && onPress) onPress(pressed);
    return S_OK;
  }
};

struct Controls {
  ISystemMediaTransportControls* controls = nullptr;
  ISystemMediaTransportControlsDisplayUpdater* updater = nullptr;
  IMusicDisplayProperties* music = nullptr;
  PressHandler* handler = nullptr;
  EventToken pressToken{};
  std::wstring logo;
  std::wstring thumbnail;  // the address shown
} state;

void noteFailure(const char* what, HRESULT hr) {
  diagnostics::note(std::string("media controls: ") + what + " (" + diagnostics::code(hr) + ")");
}

bool webAddress(const std::wstring& address) {
  std::wstring scheme = address.substr(0, address.find(L':'));
  for (wchar_t& c : scheme) c = static_cast<wchar_t>(std::towlower(c));
  return (scheme == L"https" || scheme == L"http") && address.compare(scheme.size(), 3, L"://") == 0;
}

void showThumbnail(const std::wstring& address) {
  if (address == state.thumbnail) return;
  auto* uris = factory<IUriRuntimeClassFactory>(L"Windows.Foundation.Uri");
  auto* references = factory<IRandomAccessStreamReferenceStatics>(L"Windows.Storage.Streams.RandomAccessStreamReference");
  IInspectable* uri = nullptr;
  IInspectable* reference = nullptr;
  HRESULT hr = E_NOINTERFACE;
  if (uris && references) {
    const RtString text(address);
    hr = uris->CreateUri(text.handle, &uri);
    if (SUCCEEDED(hr)) hr = references->CreateFromUri(uri, &reference);
    if (SUCCEEDED(hr)) hr = state.updater->put_Thumbnail(reference);
  }
  if (SUCCEEDED(hr))
    state.thumbnail = address;
  else
    noteFailure("the picture could not be set", hr);
  release(reference);
  release(uri);
  release(references);
  release(uris);
}

void setText(HRESULT (STDMETHODCALLTYPE IMusicDisplayProperties::*put)(HString), const std::string& text) {
  if (!state.music) return;
  const RtString value(toUtf16(text));
  (state.music->*put)(value.handle);
}

void setAlbum(const std::string& album) {
  IMusicDisplayProperties2* music2 = nullptr;
  if (!state.music || FAILED(state.music->QueryInterface(IMusicDisplayProperties2::iid, reinterpret_cast<void**>(&music2))))
    return;
  const RtString value(toUtf16(album));
  music2->put_AlbumTitle(value.handle);
  music2->Release();
}

}  // namespace

namespace media {

bool start(void* window, const std::string& album, const std::string& logo, std::function<void(Button)> onPress) {
  if (state.controls) return true;
  if (!loadRuntime()) {
    diagnostics::note("media controls: no Windows Runtime here");
    return false;
  }
  auto* interop = factory<ISystemMediaTransportControlsInterop>(L"Windows.Media.SystemMediaTransportControls");
  if (!interop) {
    diagnostics::note("media controls: the system has none");
    return false;
  }
  HRESULT hr = interop->GetForWindow(static_cast<HWND>(window), ISystemMediaTransportControls::iid,
                                     reinterpret_cast<void**>(&state.controls));
  interop->Release();
  if (SUCCEEDED(hr) && state.controls) hr = state.controls->get_DisplayUpdater(&state.updater);
  if (SUCCEEDED(hr) && state.updater) {
    state.handler = new PressHandler;
    state.handler->onPress = std::move(onPress);
    hr = state.controls->add_ButtonPressed(state.handler, &state.pressToken);
  }
  if (FAILED(hr) || !state.controls || !state.updater) {
    noteFailure("not made for the window", FAILED(hr) ? hr : E_POINTER);
    release(state.handler);
    release(state.updater);
    release(state.controls);
    return false;
  }
  state.controls->put_IsEnabled(1);
  state.controls->put_IsPlayEnabled(1);
  state.controls->put_IsPauseEnabled(1);
  state.controls->put_IsStopEnabled(1);
  state.updater->put_Type(kTypeMusic);
  state.updater->get_MusicProperties(&state.music);
  setAlbum(album);
  state.logo = toUtf16(logo);
  showThumbnail(state.logo);
  state.updater->Update();
  diagnostics::note("media controls: made for the window");
  return true;
}

void showTrack(const std::string& artist, const std::string& title) {
  if (!state.updater) return;
  setText(&IMusicDisplayProperties::put_Title, title);
  setText(&IMusicDisplayProperties::put_Artist, artist);
  state.updater->Update();
}

void showCover(const std::string& address) {
  if (!state.updater) return;
  const std::wstring wide = toUtf16(address);
  showThumbnail(webAddress(wide) ? wide : state.logo);
  state.updater->Update();
}

void showPlaying(bool playing) {
  if (state.controls) state.controls->put_PlaybackStatus(playing ? kStatusPlaying : kStatusPaused);
}

void stop() {
  if (!state.controls) return;
  {
    std::lock_guard guard(state.handler->lock);
    state.handler->live = false;
  }
  state.controls->remove_ButtonPressed(state.pressToken);
  state.controls->put_PlaybackStatus(kStatusStopped);
  release(state.handler);
  release(state.music);
  release(state.updater);
  release(state.controls);
  state = Controls{};
}

}  // namespace media
