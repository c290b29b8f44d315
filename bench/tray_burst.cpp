// The tray's side of a burst of page calls: the real Linux tray on the session bus with
// the player's menu, relabelled the way each svMeta call does it. Prints "ready" once a
// watcher took the icon; each line "burst N [MS]" on standard input makes N calls in a row
// (spread evenly over MS milliseconds when given), then prints "done MS". Driven by
// bench/tray-burst.mjs.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/text.h"
#include "tray/tray.h"

int main() {
  tray::Item* nowPlaying = nullptr;
  std::thread([&] {
    tray::run({"SonvellaRarodo", "Sonvella Rarodo"}, [&] {
      nowPlaying = tray::addItem("Sonvella Rarodo in diretta", "Brano in onda");
      tray::disable(nowPlaying);
      tray::addSeparator();
      for (const char* title : {"\u23F8  Pausa", "Mostra il player"}) tray::addItem(title, "");
      tray::addSeparator();
      for (const char* title : {"Apri sito", "Avvia con il computer"}) tray::addItem(title, "");
      tray::addSeparator();
      for (const char* title : {"Sonvella Rarodo 1.0.1", "Esci"}) tray::addItem(title, "");
      std::printf("ready\n");
      std::fflush(stdout);
    }, [] {});
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("burst ", 0) != 0) continue;
    int count = 0, spreadMs = 0;
    std::sscanf(line.c_str(), "burst %d %d", &count, &spreadMs);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= count; ++i) {
      if (spreadMs > 0)
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000LL * spreadMs * i / count));
      const std::string text = oneLine("Artista " + std::to_string(i)) + " \u2013 " +
                               oneLine("Brano numero " + std::to_string(i));
      tray::setTitle(nowPlaying, shorten(text, 60));
      tray::setTooltip(shorten("Sonvella Rarodo\n" + text, 120));
    }
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("done %.1f\n", ms.count());
    std::fflush(stdout);
  }
  tray::quit();
  return 0;
}
