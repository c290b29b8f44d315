// A program that runs the tray model once and returns from main, as the test programs do
// (the player itself ends with _Exit): whatever the tray's threads still do then races the
// destruction of its statics, which ThreadSanitizer reports.
#include <atomic>
#include <cstdio>
#include <thread>

#include "tray/tray_backend.h"

namespace {

std::atomic<bool> handled{false};

void run(const tray::Identity&) {
  tray::model::ready();
  while (!handled) std::this_thread::yield();
}
bool showIcon(const unsigned char*, std::size_t) { return true; }
bool showTooltip(const std::string&) { return true; }
void menuChanged(const tray::Item*) {}
void quit() {}

}  // namespace

int main() {
  static const tray::Backend backend = {run, showIcon, showTooltip, menuChanged, quit};
  tray::model::run(backend, {"probe", "Probe"}, [] { handled = true; }, [] {});
  if (!handled) {
    std::fprintf(stderr, "the ready handler never ran\n");
    return 1;
  }
  return 0;
}
