// Text shortening and cleaning for the tray's labels.
#include "text.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct CodePoint {
  char32_t value;
  std::size_t begin, length;  // bytes in the source text
  bool valid;
};

// One code point at text[i]: a well-formed UTF-8 sequence, or one byte that starts none.
CodePoint decodeAt(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, i, 1, true};
  std::size_t length;
  char32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, i, 1, false};
  }
  if (i + length > text.size()) return {kReplacement, i, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
    if (b < min || b > max) return {kReplacement, i, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, i, length, true};
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Cc (C0, DEL, C1 with U+0085) and the two Unicode separators.
bool breaksLine(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append(std::string& out, const std::string& text, const CodePoint& cp) {
  if (cp.valid)
    out.append(text, cp.begin, cp.length);
  else
    out += "\xEF\xBF\xBD";  // U+FFFD
}

}  // namespace

std::string shorten(const std::string& text, int max) {
  std::vector<CodePoint> points;
  for (std::size_t i = 0; i < text.size();) {
    points.push_back(decodeAt(text, i));
    i += points.back().length;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && isWhiteSpace(points[first].value)) ++first;
  while (last > first && isWhiteSpace(points[last - 1].value)) --last;

  const std::size_t count = last - first;
  const std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : 0;
  const bool cut = count > limit;
  const std::size_t keep = cut ? (limit > 0 ? limit - 1 : 0) : count;

  std::string out;
  out.reserve(text.size());
  for (std::size_t k = first; k < first + keep; ++k) append(out, text, points[k]);
  if (cut && limit > 0) out += "\u2026";
  return out;
}

std::string oneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  std::size_t stray = std::string::npos;  // where out ends in a malformed byte
  bool dropped = false;                   // a U+0000 was dropped since
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = decodeAt(text, i);
    i += cp.length;
    if (cp.valid && cp.value == 0) {
      dropped = true;
      continue;
    }
    // Sequences are what they were in the text: with the U+0000 gone, C2 00 85 would
    // read as U+0085, a line break.
    const unsigned char first = static_cast<unsigned char>(text[cp.begin]);
    if (dropped && stray != std::string::npos && first >= 0x80 && first <= 0xBF)
      out.replace(stray, 1, "\xEF\xBF\xBD");
    dropped = false;
    stray = std::string::npos;
    if (cp.valid && breaksLine(cp.value)) {
      if (!inRun) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    if (!cp.valid) stray = out.size();
    out.append(text, cp.begin, cp.length);
  }
  return out;
}
