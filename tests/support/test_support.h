// Helpers every C++ test shares: waiting for a condition and capturing standard error.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testkit {

// Polls condition every poll until it holds or timeout has passed; whether it held.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(20),
             std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// Everything written to standard error (the descriptor, so C and C++ streams and
// direct writes alike) while fn runs.
std::string captureStderr(const std::function<void()>& fn);

}  // namespace testkit
