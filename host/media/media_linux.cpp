// Linux: WebKitGTK serves the desktop's media controls (MPRIS) for the page's own media
// session, so the host makes none.
#include "media.h"

namespace media {

bool start(void*, const std::string&, const std::string&, std::function<void(Button)>) { return false; }
void showTrack(const std::string&, const std::string&) {}
void showCover(const std::string&) {}
void showPlaying(bool) {}
void stop() {}

}  // namespace media
