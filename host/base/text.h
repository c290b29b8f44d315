// Text shortening for the tray's labels: whole code points, valid UTF-8 out.
#pragma once

#include <string>

// Trims Unicode White_Space at both ends; longer than max code points becomes
// the first max - 1 code points and "…". A byte that starts no well-formed UTF-8
// sequence counts as one code point and comes back as U+FFFD, so the result is always
// valid UTF-8 and never ends inside a sequence. max < 1 gives "".
std::string shorten(const std::string& text, int max);
