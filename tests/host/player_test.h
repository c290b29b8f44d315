// A whole player run with the fakes: start-up on a thread of its own (the user-interface
// thread), the test acting as the user on the tray and as the page.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "fakes.h"
#include "shell/shell.h"
#include "tray/tray_backend.h"

// Each name's first event comes after the one before it.
inline void expectInOrder(const std::vector<std::string>& names) {
  int previous = -1;
  for (const auto& name : names) {
    const int at = fake::indexOf(name);
    EXPECT_GT(at, previous) << name << " missing or out of order";
    previous = at;
  }
}

class PlayerRun : public testing::Test {
 protected:
  void SetUp() override {
    tray::model::reset();
    fake::reset();
    trayReadyTimeout = std::chrono::seconds(5);
  }

  void TearDown() override {
    if (ui.joinable()) {
      if (!fake::happened("terminate") && !click("Esci"))
        webview::dispatch(fake::view(), [] { webview::terminate(fake::view()); });
      ui.join();
    }
    // Nothing of this run may still touch the tray or the fakes when the next test starts.
    ASSERT_TRUE(fake::waitFor([] { return fake::liveThreads() == 0; })) << fake::liveThreadReport();
  }

  // Starts the player and waits until its user-interface loop runs.
  void start() {
    status = -1;
    ui = std::thread([this] { status = runPlayer(fake::kTestPort); });
    ASSERT_TRUE(fake::waitFor([] { return fake::happened("run"); }));
  }

  // Starts the player where it is meant to end by itself; false if it is still running.
  bool startExpectingEnd() {
    status = -1;
    ui = std::thread([this] { status = runPlayer(fake::kTestPort); });
    if (!fake::waitFor([this] { return status != -1; }, std::chrono::seconds(5))) return false;
    ui.join();
    return true;
  }

  // Clicks the menu quit item and waits for the whole shutdown.
  void quit() {
    ASSERT_TRUE(click("Esci"));
    ui.join();
  }

  static tray::Item* item(const std::string& title) {
    for (const auto& entry : tray::model::snapshot())
      if (entry.title == title) return tray::model::find(entry.id);
    return nullptr;
  }

  // A click counts only while the menu loop waits, so offer it until the loop takes it.
  static bool click(tray::Item* target) {
    return target && fake::waitFor([&] { return tray::model::offerClick(target); });
  }
  static bool click(const std::string& title) { return click(item(title)); }

  static std::string titleOf(tray::Item* target) {
    for (const auto& entry : tray::model::snapshot())
      if (entry.id == target->id) return entry.title;
    return {};
  }

  // Runs nothing of its own: returns once everything dispatched before it has run.
  static void flushUi() {
    fake::onUi([] {});
  }

  std::atomic<int> status{-1};
  std::thread ui;
};
