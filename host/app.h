// The player's one entry point and what its tests observe of it.
#pragma once

#include <chrono>

#include "tray/tray.h"

// The whole run: start-up, the user-interface loop, shutdown. Returns the exit status.
// The tray's threads are still running when it returns, so the platform's main must not
// return normally (static destructors would race them): it ends with
// endProcess(runPlayer(kInstancePort)).
int runPlayer(int instancePort);
// Ends the run the way the tray's "Esci" does (the user-interface loop returns, then the
// whole shutdown runs); safe from any thread and before the loop runs. The platform's
// main routes the signals that ask a program to end here.
void requestQuit();
// Ends the process at once with status 0 as "Esci" ends the run (icon removed, view closed,
// instance port released), for the end of the session: the system may end the process as
// soon as its message has been handled, and the tray's thread, which gets the same message,
// is never waited for. User-interface thread.
[[noreturn]] void endWithSession();
// Flushes the C streams and ends the process at once with status, running no destructors.
[[noreturn]] void endProcess(int status);

// How long start-up waits for the tray before it goes on without one.
extern std::chrono::milliseconds trayReadyTimeout;

// The tray items the page's bridge keeps up to date; nullptr until the tray is ready.
tray::Item* nowPlayingItem();
tray::Item* playPauseItem();
