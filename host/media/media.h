// The system's own media controls for the player window: the media keys, the flyout and the
// lock screen. No OS header crosses this file: the window is a void*.
#pragma once

#include <functional>
#include <string>

namespace media {

enum class Button { Play, Pause, Stop };

// Makes the controls for the top-level window, on the user-interface thread: music, with album
// as the album and the picture at logo (an http or https address) while there is no cover.
// onPress runs on a thread of the system's, for each press of Play, Pause or Stop (keyboard
// keys included), and never once stop() has returned. Returns false when the system has no
// controls for the window; the calls below then do nothing.
bool start(void* window, const std::string& album, const std::string& logo,
           std::function<void(Button)> onPress);
// What the controls show; user-interface thread.
void showTrack(const std::string& artist, const std::string& title);
// A cover's http or https address; anything else shows the station's logo.
void showCover(const std::string& address);
void showPlaying(bool playing);
// Lets go of the controls; a press already on its way does nothing.
void stop();

}  // namespace media
