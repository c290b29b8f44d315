// The bridge's handling of one envelope posted by the page: any text is answered at most
// once, and a bound function runs only with the arguments it takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "webview/bind_glue.h"

namespace {

struct Outcome {
  int runs = 0;
  int settled = 0;
  bool ok = false;
};

webview::glue::Binding binding(std::size_t count, Outcome& outcome) {
  return {count, [count, &outcome](const std::vector<std::string>& args) {
            if (args.size() != count) std::abort();
            ++outcome.runs;
          }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Outcome outcome;
  const webview::glue::Table table{{"svMeta", binding(2, outcome)},
                                   {"svState", binding(1, outcome)}};
  const std::string envelope(reinterpret_cast<const char*>(data), size);
  webview::glue::onMessage(table, envelope, [&outcome](const webview::glue::Settlement& s) {
    ++outcome.settled;
    outcome.ok = s.ok;
    if (s.value.empty()) std::abort();
  });
  // One answer at most, and a call ran exactly when it was resolved.
  if (outcome.settled > 1 || outcome.runs != (outcome.settled == 1 && outcome.ok ? 1 : 0))
    std::abort();
  return 0;
}
