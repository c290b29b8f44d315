// The view shows the embedded page and nothing else: a dropped file or link, a history
// gesture, a script or the runtime's own error page would otherwise replace the player,
// and the bridge would answer whatever came.
#include <windows.h>

#include <cwchar>

#include "webview2_objects.h"
#include "webview_windows_state.h"

namespace webview::detail {

using namespace com;

namespace {

// What a navigation to a NavigateToString document says it goes to. The documented fact is
// the document's address, about:blank; a data: address of an HTML text is the other form a
// string document can be given, so it counts as well. An error page, a file, a link or a
// script's location never look like either.
bool looksLikeOwnDocument(ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri)) || !uri) return false;
  const bool own = std::wcscmp(uri, L"about:blank") == 0 || std::wcsncmp(uri, L"data:text/html", 14) == 0;
  CoTaskMemFree(uri);
  return own;
}

}  // namespace

void keepToThePage(View* view) {
  view->ownNavigations = 0;
  if (auto* drops = queried<ICoreWebView2Controller4>(view->controller)) {
    const HRESULT hr = drops->put_AllowExternalDrop(FALSE);
    if (FAILED(hr)) writeError("WebView2 refused to turn off dropped files", hr);
    drops->Release();
  }
  // Let through: one of the host's own NavigateToString calls, and a document that says it is
  // such a one. Counting alone would let another navigation take the place of the host's.
  auto* starting = new NavigationStarting([view](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    if (!args) return S_OK;
    if (view->ownNavigations > 0 && looksLikeOwnDocument(args)) {
      --view->ownNavigations;
      return S_OK;
    }
    args->put_Cancel(TRUE);
    writeLine("refused a navigation away from the player page");
    return S_OK;
  });
  EventToken token{};
  view->webview->add_NavigationStarting(starting, &token);
  starting->Release();
  // Handled with no window given: window.open answers null and nothing opens.
  auto* newWindow = new NewWindowRequested([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (!args) return S_OK;
    args->put_Handled(TRUE);
    writeLine("refused a new window");
    return S_OK;
  });
  view->webview->add_NewWindowRequested(newWindow, &token);
  newWindow->Release();
}

// A string document's source is about:blank, so anything else posting is not our page.
bool fromThePage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR source = nullptr;
  const bool ours = SUCCEEDED(args->get_Source(&source)) && source && std::wcscmp(source, L"about:blank") == 0;
  CoTaskMemFree(source);
  if (!ours) writeLine("ignored a bridge message from another document");
  return ours;
}

}  // namespace webview::detail
