// The tray's text functions on any bytes: shorten gives valid UTF-8 of at most max code
// points with no white space at its ends, and oneLine leaves no line break or control
// character (U+0000 included) for shorten to keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"

namespace {

// The code points of well-formed UTF-8, or an empty list and false.
bool decode(const std::string& s, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t c = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      c = (c << 6) | (b(i + k) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += n;
  }
  return true;
}

bool whiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool breaksLine(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int max = data[0] % 130 - 2;  // a few below 1, the tray's 60 and 120, and above
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<char32_t> points;
  const std::string shortened = shorten(text, max);
  if (!decode(shortened, points)) std::abort();
  if (points.size() > static_cast<std::size_t>(max < 0 ? 0 : max)) std::abort();
  if (!points.empty() && (whiteSpace(points.front()) || whiteSpace(points.back()))) std::abort();

  // Between two letters, so that shorten's trimming hides nothing.
  if (!decode(shorten("a" + oneLine(text) + "a", 1 << 30), points)) std::abort();
  for (const char32_t c : points)
    if (breaksLine(c)) std::abort();
  return 0;
}
