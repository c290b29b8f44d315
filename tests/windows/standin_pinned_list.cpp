// A stand-in for the shell's list of pinned shortcuts (Wine has none), registered by the installer
// test for the uninstaller: each item it is asked to unpin, with whether the file was still there,
// goes as one line to the file named by SONVELLA_PIN_LOG.
#include <windows.h>
#include <shobjidl.h>

#include <atomic>
#include <string>

namespace {

// {a2a9545d-a0c2-42b4-9708-a0b2badd77c8}, and its one interface {4cd19ada-25a5-4a32-b3b7-347bee5be36b}
constexpr CLSID kStartMenuPin = {0xa2a9545d, 0xa0c2, 0x42b4, {0x97, 0x08, 0xa0, 0xb2, 0xba, 0xdd, 0x77, 0xc8}};
constexpr IID kPinnedList = {0x4cd19ada, 0x25a5, 0x4a32, {0xb3, 0xb7, 0x34, 0x7b, 0xee, 0x5b, 0xe3, 0x6b}};

std::atomic<long> objects{0};

void record(const std::wstring& line) {
  wchar_t path[4096];
  const DWORD n = GetEnvironmentVariableW(L"SONVELLA_PIN_LOG", path, 4096);
  if (n == 0 || n >= 4096) return;
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::wstring text = line + L"\n";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size > 0 ? size - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(file);
}

// IUnknown, then RemoveFromList(IShellItem*): the published layout of the pinned list.
struct PinnedList {
  struct Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(PinnedList*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(PinnedList*);
    ULONG(STDMETHODCALLTYPE* Release)(PinnedList*);
    HRESULT(STDMETHODCALLTYPE* RemoveFromList)(PinnedList*, IShellItem*);
  };
  const Vtbl* vtbl;
  std::atomic<ULONG> refs{1};
};

HRESULT STDMETHODCALLTYPE listQueryInterface(PinnedList* self, REFIID iid, void** out) {
  if (iid != IID_IUnknown && iid != kPinnedList) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ++self->refs;
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE listAddRef(PinnedList* self) { return ++self->refs; }
ULONG STDMETHODCALLTYPE listRelease(PinnedList* self) {
  const ULONG left = --self->refs;
  if (left == 0) {
    delete self;
    --objects;
  }
  return left;
}
HRESULT STDMETHODCALLTYPE removeFromList(PinnedList*, IShellItem* item) {
  if (!item) return E_INVALIDARG;
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) return E_FAIL;
  const bool present = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
  record(std::wstring(present ? L"unpin " : L"unpin-missing ") + path);
  CoTaskMemFree(path);
  return S_OK;
}
constexpr PinnedList::Vtbl kListVtbl = {listQueryInterface, listAddRef, listRelease, removeFromList};

struct Factory : IClassFactory {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* list = new PinnedList{&kListVtbl};
    ++objects;
    const HRESULT hr = listQueryInterface(list, iid, out);
    listRelease(list);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
Factory factory;

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (clsid != kStartMenuPin) {
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return factory.QueryInterface(iid, out);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() { return objects == 0 ? S_OK : S_FALSE; }
