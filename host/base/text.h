// Text shortening and cleaning for the tray's labels: whole code points, valid UTF-8 out.
#pragma once

#include <string>

// Trims Unicode White_Space at both ends; longer than max code points becomes
// the first max - 1 code points and "…". A byte that starts no well-formed UTF-8
// sequence counts as one code point and comes back as U+FFFD, so the result is always
// valid UTF-8 and never ends inside a sequence. max < 1 gives "".
std::string shorten(const std::string& text, int max);

// For a one-line label: U+0000 is dropped, and each run of line breaks and control
// characters (U+0001 to U+001F, U+007F to U+009F, U+2028, U+2029) becomes one space.
// Other bytes, malformed UTF-8 included, pass unchanged, but for a malformed byte that only a
// dropped U+0000 kept from a continuation byte: it becomes U+FFFD, so that no sequence forms
// that the text did not hold (C2 00 85 would otherwise give U+0085, a line break).
std::string oneLine(const std::string& text);
