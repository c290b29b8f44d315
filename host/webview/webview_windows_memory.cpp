// A hidden player asks the runtime to keep less in memory; the runtime keeps scripts and
// network connections running at the low level, so the stream and its watchdog go on.
#include <windows.h>

#include "webview2_objects.h"
#include "webview_windows_state.h"

namespace webview::detail {

void applyMemoryLevel(View* view) {
  auto* webview19 = com::queried<com::ICoreWebView2_19>(view->webview);
  if (!webview19) return;
  webview19->put_MemoryUsageTargetLevel(view->hidden ? com::kMemoryUsageLow : com::kMemoryUsageNormal);
  webview19->Release();
}

void onShownOrHidden(View* view, bool hidden) {
  view->hidden = hidden;
  applyMemoryLevel(view);
}

}  // namespace webview::detail
