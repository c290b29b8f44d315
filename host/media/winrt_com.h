// The Windows Runtime interfaces of the system's media controls, declared by hand as far as
// media_windows.cpp uses them (the toolchain's headers have none of them).
//
// A Windows Runtime interface is a COM interface whose vtable holds IUnknown's three methods,
// IInspectable's three, then its own in the order of its published IDL; an interface we only
// call is declared up to the last method used, the one we implement (the press handler, a
// delegate, so IUnknown-based) is declared whole. A test checks each IID and slot against
// the table of published values (tests/windows/winrt-interfaces.json).
#pragma once

#include <windows.h>
#include <objbase.h>

namespace media::winrt {

struct HStringHandle;
using HString = HStringHandle*;
using Boolean = unsigned char;  // the Runtime's boolean is one byte
struct EventToken {
  INT64 value;
};

constexpr int kStatusStopped = 2;  // MediaPlaybackStatus_Stopped
constexpr int kStatusPlaying = 3;  // MediaPlaybackStatus_Playing
constexpr int kStatusPaused = 4;   // MediaPlaybackStatus_Paused
constexpr int kTypeMusic = 1;      // MediaPlaybackType_Music
constexpr int kButtonPlay = 0;     // SystemMediaTransportControlsButton_Play
constexpr int kButtonPause = 1;    // SystemMediaTransportControlsButton_Pause
constexpr int kButtonStop = 2;     // SystemMediaTransportControlsButton_Stop

// An object that may be called from any thread, so the system needs no proxy for it.
constexpr IID kIAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

struct IInspectable : IUnknown {
  static inline const IID iid = {0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
  virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HString* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(int* level) = 0;
};

struct ISystemMediaTransportControlsButtonPressedEventArgs : IInspectable {
  static inline const IID iid = {0xb7f47116, 0xa56f, 0x4dc8, {0x9e, 0x11, 0x92, 0x03, 0x1f, 0x4a, 0x87, 0xc2}};
  virtual HRESULT STDMETHODCALLTYPE get_Button(int* button) = 0;
};

// TypedEventHandler<SystemMediaTransportControls, SystemMediaTransportControlsButtonPressedEventArgs>
struct ITypedEventHandlerButtonPressed : IUnknown {
  static inline const IID iid = {0x0557e996, 0x7b23, 0x5bae, {0xaa, 0x81, 0xea, 0x0d, 0x67, 0x11, 0x43, 0xa4}};
  virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender,
                                           ISystemMediaTransportControlsButtonPressedEventArgs* args) = 0;
};

struct IMusicDisplayProperties : IInspectable {
  static inline const IID iid = {0x6bbf0c59, 0xd0a0, 0x4d26, {0x92, 0xa0, 0xf9, 0x78, 0xe1, 0xd1, 0x8e, 0x7b}};
  virtual HRESULT STDMETHODCALLTYPE get_Title(HString* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Title(HString value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumArtist(HString* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AlbumArtist(HString value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Artist(HString* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Artist(HString value) = 0;
};

struct IMusicDisplayProperties2 : IInspectable {
  static inline const IID iid = {0x00368462, 0x97d3, 0x44b9, {0xb0, 0x0f, 0x00, 0x8a, 0xfc, 0xef, 0xaf, 0x18}};
  virtual HRESULT STDMETHODCALLTYPE get_AlbumTitle(HString* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AlbumTitle(HString value) = 0;
};

struct ISystemMediaTransportControlsDisplayUpdater : IInspectable {
  static inline const IID iid = {0x8abbc53e, 0xfa55, 0x4ecf, {0xad, 0x8e, 0xc9, 0x84, 0xe5, 0xdd, 0x15, 0x50}};
  virtual HRESULT STDMETHODCALLTYPE get_Type(int* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Type(int type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AppMediaId(HString* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AppMediaId(HString value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Thumbnail(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Thumbnail(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MusicProperties(IMusicDisplayProperties** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_VideoProperties(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ImageProperties(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE CopyFromFileAsync(int type, IInspectable* source, IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearAll() = 0;
  virtual HRESULT STDMETHODCALLTYPE Update() = 0;
};

struct ISystemMediaTransportControls : IInspectable {
  static inline const IID iid = {0x99fa3ff4, 0x1742, 0x42a6, {0x90, 0x2e, 0x08, 0x7d, 0x41, 0xf9, 0x65, 0xec}};
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackStatus(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_PlaybackStatus(int status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DisplayUpdater(ISystemMediaTransportControlsDisplayUpdater** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SoundLevel(int* level) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsPlayEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPlayEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStopEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStopEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsPauseEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPauseEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRecordEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsRecordEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsFastForwardEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsFastForwardEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRewindEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsRewindEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsPreviousEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPreviousEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsNextEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsNextEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsChannelUpEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsChannelUpEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsChannelDownEnabled(Boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsChannelDownEnabled(Boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ButtonPressed(ITypedEventHandlerButtonPressed* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ButtonPressed(EventToken token) = 0;
};

// The activation factory of Windows.Media.SystemMediaTransportControls answers for it.
struct ISystemMediaTransportControlsInterop : IInspectable {
  static inline const IID iid = {0xddb0472d, 0xc911, 0x4a1f, {0x86, 0xd9, 0xdc, 0x3d, 0x71, 0xa9, 0x5f, 0x5a}};
  virtual HRESULT STDMETHODCALLTYPE GetForWindow(HWND window, REFIID riid, void** controls) = 0;
};

// Windows.Foundation.Uri's activation factory.
struct IUriRuntimeClassFactory : IInspectable {
  static inline const IID iid = {0x44a9796f, 0x723e, 0x4fdf, {0xa2, 0x18, 0x03, 0x3e, 0x75, 0xb0, 0xc0, 0x84}};
  virtual HRESULT STDMETHODCALLTYPE CreateUri(HString uri, IInspectable** instance) = 0;
};

// Windows.Storage.Streams.RandomAccessStreamReference's statics.
struct IRandomAccessStreamReferenceStatics : IInspectable {
  static inline const IID iid = {0x857309dc, 0x3fbf, 0x4e7d, {0x98, 0x6f, 0xef, 0x3b, 0x1a, 0x07, 0xa9, 0x64}};
  virtual HRESULT STDMETHODCALLTYPE CreateFromFile(IInspectable* file, IInspectable** reference) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFromUri(IInspectable* uri, IInspectable** reference) = 0;
};

}  // namespace media::winrt
