// A WebView2Loader.dll planted next to the program in the tests: being loaded at all
// leaves a file named by SONVELLA_RECORD plus ".loader".
#include <windows.h>

#include <string>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t record[4096];
  const DWORD n = GetEnvironmentVariableW(L"SONVELLA_RECORD", record, 4096);
  if (n == 0 || n >= 4096) return TRUE;
  const std::wstring marker = std::wstring(record, n) + L".loader";
  HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, IUnknown*,
                                                                                       IUnknown*) {
  return E_FAIL;
}
