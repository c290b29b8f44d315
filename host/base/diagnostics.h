// A small diagnostics file a listener can send us, since a GUI program's standard error
// goes nowhere on Windows: failed start-up steps with their codes, what was chosen,
// retries and recoveries. Callable from any thread, before or after start().
// Never pass it track texts, cover or stream addresses, or anything else the listener
// did: it is meant to be mailed around.
#pragma once

#include <cstddef>
#include <string>

namespace diagnostics {

// Big enough for many runs of start-up notes, small enough to mail.
inline constexpr std::size_t kDefaultLimit = 64 * 1024;

// Appends to the file at path (UTF-8; its folder is created), first writing the lines
// noted so far. The file never grows past limit bytes: the oldest lines go first.
// False when the file cannot be opened; notes are then kept in memory only.
bool start(const std::string& path, std::size_t limit = kDefaultLimit);
// One timestamped line; line breaks inside text become spaces.
void note(const std::string& text);
// Closes the file and forgets every line held back; for processes that start again.
void stop();

// "0x8007000e": how Windows error and HRESULT codes are written in the notes.
std::string code(unsigned long value);

}  // namespace diagnostics
