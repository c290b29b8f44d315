// Start-up and shutdown, the tray menu (one table: items and their actions) and the
// page bridge: the part of the host that every platform shares.
#include "app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/text.h"
#include "build_config.h"
#include "embedded.h"
#include "media/media.h"
#include "shell/shell.h"
#include "webview/webview.h"
#include "window/window.h"

std::chrono::milliseconds trayReadyTimeout{5000};

namespace {

constexpr const char* kPauseTitle = "\u23F8  Pausa";
constexpr const char* kListenTitle = "\u25B6  Ascolta la diretta";
constexpr const char* kMissingRuntimeText =
    "Per ascoltare Sonvella Rarodo serve Microsoft Edge WebView2, gi\u00E0 incluso in Windows 10 "
    "e 11.\n\nSi aprir\u00E0 la pagina per scaricarlo gratuitamente da Microsoft; poi riapri "
    "l'app.";
// Shown once when the page's engine keeps failing (the web view layer then tries every 30 s).
constexpr const char* kPageLostText =
    "La riproduzione di Sonvella Rarodo si \u00E8 interrotta pi\u00F9 volte di seguito.\n\nIl player "
    "riprova da solo ogni 30 secondi; se la radio non riparte, scegli \"Esci\" dal menu dell'icona e "
    "poi riapri l'app.";
// Shown once when the web view cannot be brought up, at start-up or after its browser
// process went; the program then ends.
constexpr const char* kStartFailedText =
    "Il player di Sonvella Rarodo non \u00E8 riuscito ad avviarsi: Microsoft Edge WebView2 non ha "
    "risposto.\n\nRiprova ad aprire l'app tra qualche minuto.";
constexpr const char* kDiagnosticsIntro = "I dettagli sono nel file:\n";
constexpr const char* kToggleScript = "window.RadioPlayer && window.RadioPlayer.toggle()";
// With the player's own media controls in place, the web view's would be a second tile.
constexpr const char* kOwnMediaKeysArgument = "--disable-features=HardwareMediaKeyHandling";
constexpr const char* kLogoPath = "assets/icon-512.png";  // on the station's website, as the page's

// What a menu entry is for. Entries with an action the click loop reacts to are
// exactly the ones it accepts clicks for.
enum class Role { NowPlaying, PlayPause, ShowWindow, OpenSite, Autostart, Version, Quit, Separator };

struct MenuEntry {
  Role role;
  std::string title;
  std::string tooltip;
  tray::Item* item = nullptr;  // once added to the tray
};

void togglePlayback(webview::View* view);

bool clickable(Role role) {
  return role != Role::NowPlaying && role != Role::Version && role != Role::Separator;
}

// Everything the player keeps for the rest of the process, in one place.
struct Player {
  std::atomic<webview::View*> view = nullptr;  // written once during start-up
  std::atomic<bool> quitRequested = false;

  // The menu, top to bottom; written by the ready handler before the menu loop starts.
  std::vector<MenuEntry> menu;

  std::mutex menuLock;  // guards the five below and the tray texts they feed
  tray::Item* nowPlaying = nullptr;
  tray::Item* playPause = nullptr;
  // What the page last told the bridge, so that a tray that comes up late starts from it.
  std::string lastTrack;
  bool trackKnown = false;
  bool lastPlaying = true;

  // The one-shot tray-ready signal.
  std::mutex readyLock;
  bool trayReady = false;
  bool waitGaveUp = false;
} player;

// The menu's items, top to bottom. Caller holds menuLock.
std::vector<MenuEntry> menuTable() {
  const std::string product = kProductName;
  return {
      {Role::NowPlaying, product + " in diretta", "Brano in onda"},
      {Role::Separator, "", ""},
      {Role::PlayPause, player.lastPlaying ? kPauseTitle : kListenTitle,
       "Avvia o metti in pausa la diretta"},
      {Role::ShowWindow, "Mostra il player", "Apri la finestra del player"},
      {Role::Separator, "", ""},
      {Role::OpenSite, std::string("Apri ") + kSiteDomain, "Apri il sito di " + product},
      {Role::Autostart, "Avvia con il computer", "Apri la radio all'accensione"},
      {Role::Separator, "", ""},
      {Role::Version, product + " " + kVersion, ""},
      {Role::Quit, "Esci", "Chiudi la radio"},
  };
}

// Caller holds menuLock and the now-playing item exists.
void showTrack(const std::string& text) {
  tray::setTitle(player.nowPlaying, shorten(text, 60));
  tray::setTooltip(shorten(std::string(kProductName) + "\n" + text, 120));
}

void resetSharedState() {
  {
    std::lock_guard guard(player.menuLock);
    player.nowPlaying = nullptr;
    player.playPause = nullptr;
    player.lastTrack.clear();
    player.trackKnown = false;
    player.lastPlaying = true;
  }
  player.menu.clear();
  std::lock_guard guard(player.readyLock);
  player.trayReady = false;
  player.waitGaveUp = false;
}

// Returns false when start-up had already given up waiting.
bool signalTrayReady() {
  std::lock_guard guard(player.readyLock);
  player.trayReady = true;
  return !player.waitGaveUp;
}

// Runs on the user-interface thread, which keeps handling its window meanwhile: a window
// that answers nothing for seconds at every sign-in would be reported as not responding.
bool waitTrayReady(webview::View* view, std::chrono::milliseconds timeout) {
  webview::waitPumping(view, [] {
    std::lock_guard guard(player.readyLock);
    return player.trayReady || player.quitRequested;
  }, timeout);
  std::lock_guard guard(player.readyLock);
  player.waitGaveUp = !player.trayReady;
  return player.trayReady;
}

// Flips the start-with-the-computer entry; the check mark follows only a change that took.
void toggleAutostart(tray::Item* item) {
  const bool wasOn = tray::isChecked(item);
  const std::error_code error = setAutostart(!wasOn);
  const bool changed = !error;
  if (!changed) return;
  if (wasOn)
    tray::uncheck(item);
  else
    tray::check(item);
}

// Play and Pause ask for a state, so a press that asks for the present one does nothing.
void onMediaButton(media::Button button) {
  webview::View* view = player.view;
  const bool wantPlaying = button == media::Button::Play;
  webview::dispatch(view, [view, wantPlaying] {
    bool playing;
    {
      std::lock_guard guard(player.menuLock);
      playing = player.lastPlaying;
    }
    if (playing != wantPlaying && !player.quitRequested) togglePlayback(view);
  });
}

// Runs inside create(), once the window exists: the browser's own media keys stay on unless
// the player's controls were made.
std::string makeMediaControls(void* window) {
  const std::string product = kProductName;
  if (!media::start(window, product, std::string(kSiteUrl) + kLogoPath, onMediaButton)) return "";
  media::showTrack("", product + " in diretta");
  media::showPlaying(true);
  return kOwnMediaKeysArgument;
}

void menuLoop() {
  std::vector<tray::Item*> accepted;
  std::vector<Role> roles;
  for (const MenuEntry& entry : player.menu)
    if (clickable(entry.role)) {
      accepted.push_back(entry.item);
      roles.push_back(entry.role);
    }
  webview::View* view = player.view;
  for (;;) {
    tray::Item* clicked = tray::waitClick(accepted);
    if (!clicked) return;  // the tray has ended: nothing is left to react to
    Role role = Role::Separator;
    for (std::size_t i = 0; i < accepted.size(); ++i)
      if (accepted[i] == clicked) role = roles[i];
    switch (role) {
      case Role::Quit:
        requestQuit();
        return;
      case Role::Autostart:
        toggleAutostart(clicked);
        break;
      case Role::OpenSite:
        openBrowser(kSiteUrl);
        break;
      case Role::ShowWindow:
        webview::dispatch(view, [] { showWindow(); });
        break;
      case Role::PlayPause:
        webview::dispatch(view, [view] { togglePlayback(view); });
        break;
      default:
        break;
    }
  }
}

void onTrayReady() {
  webview::View* view = player.view;
  // The icon is up already: from now on a left click toggles the window, never opening the
  // menu while it is still being built, and a tray that says it is ready is ready for clicks.
  tray::setPrimaryClick([view] { webview::dispatch(view, [] { toggleVisible(); }); });
  // The first click of a double click toggled; whatever state that left, end shown.
  tray::setDoubleClick([view] { webview::dispatch(view, [] { showWindow(); }); });
  // While the icon is away (its bus or the notification area gone) nothing else could show
  // a hidden window again or quit, so the window's close ends the program meanwhile.
  tray::setPresenceHandler([view](bool shown) {
    webview::dispatch(view, [shown] { setCloseEndsProgram(!shown); });
  });

  tray::setIcon(kTrayIcon, kTrayIcon_size);
  tray::setTooltip(std::string(kProductName) + " \u2013 in diretta");

  {
    std::lock_guard guard(player.menuLock);
    player.menu = menuTable();
    for (MenuEntry& entry : player.menu) {
      switch (entry.role) {
        case Role::Separator:
          tray::addSeparator();
          break;
        case Role::Autostart:
          entry.item = tray::addCheckboxItem(entry.title, entry.tooltip, autostartEnabled());
          break;
        default:
          entry.item = tray::addItem(entry.title, entry.tooltip);
          if (!clickable(entry.role)) tray::disable(entry.item);
          break;
      }
      if (entry.role == Role::NowPlaying) player.nowPlaying = entry.item;
      if (entry.role == Role::PlayPause) {
        player.playPause = entry.item;
        if (player.trackKnown) showTrack(player.lastTrack);
      }
    }
  }

  const bool late = !signalTrayReady();
  // A tray that came after start-up gave up waiting: close may hide the window again.
  if (late) {
    diagnostics::note("tray: ready after start-up stopped waiting; closing the window hides it again");
    webview::dispatch(view, [] { setCloseEndsProgram(false); });
  }

  // The ready handler has a thread of its own, which the tray waits for when it ends:
  // the click loop runs on it.
  menuLoop();
}

void svMeta(const std::string& rawArtist, const std::string& rawTitle) {
  // Station texts can carry anything; the tray shows one line, and a U+0000 it would
  // refuse must not keep the previous song on show.
  const std::string artist = oneLine(rawArtist), title = oneLine(rawTitle);
  const std::string text = artist.empty() ? title : artist + " \u2013 " + title;
  std::lock_guard guard(player.menuLock);
  player.lastTrack = text;
  player.trackKnown = true;
  if (player.nowPlaying) showTrack(text);
  media::showTrack(artist, title);
}

// The cover the card shows, once it has loaded ("" while it shows the logo).
void svCover(const std::string& address) { media::showCover(address); }

void svState(const std::string& state) {
  const bool playing = state != "paused";
  webview::setListening(player.view, playing);
  media::showPlaying(playing);
  std::lock_guard guard(player.menuLock);
  player.lastPlaying = playing;
  if (!player.playPause) return;
  tray::setTitle(player.playPause, playing ? kPauseTitle : kListenTitle);
}

// The tray's play/pause and the media controls' buttons, on the user-interface thread. While
// the view is being made again there is no page to run it in: the choice is what the next
// page starts with, and the tray says so at once.
void togglePlayback(webview::View* view) {
  if (webview::showsPage(view)) {
    webview::eval(view, kToggleScript);
    return;
  }
  bool playing = true;
  {
    std::lock_guard guard(player.menuLock);
    playing = player.lastPlaying;
  }
  svState(playing ? "paused" : "playing");
}

// The listener is told in words, and no icon stays behind a player that is gone.
void onStartFailed() {
  diagnostics::note("no web view: the icon is removed, the message is shown and the program ends");
  tray::quit();
  const std::string file = diagnosticsFile();
  std::string text = kStartFailedText;
  if (!file.empty()) text += std::string("\n\n") + kDiagnosticsIntro + file;
  messageBox(text, kProductName);
  closeInstanceListener();
  diagnostics::stop();
}

}  // namespace

void requestQuit() {
  player.quitRequested = true;
  // Without a view yet, start-up sees the flag before it would run the loop.
  if (webview::View* view = player.view)
    webview::dispatch(view, [view] { webview::terminate(view); });
}

tray::Item* nowPlayingItem() {
  std::lock_guard guard(player.menuLock);
  return player.nowPlaying;
}

tray::Item* playPauseItem() {
  std::lock_guard guard(player.menuLock);
  return player.playPause;
}

int runPlayer(int instancePort) {
  player.view = nullptr;
  player.quitRequested = false;
  if (!openInstanceListener(instancePort)) return 0;
  // Only the instance that holds the port writes the file.
  diagnostics::start(diagnosticsFile());
  diagnostics::note(std::string(kProductName) + " " + kVersion + " started");

  webview::Options options;
  options.parent = nullptr;
  const char* debug = std::getenv("SONVELLA_DEBUG");
  options.debug = debug && *debug;
  options.dataFolder = dataFolder();
  options.autofocus = true;
  options.id = kProductId;
  options.title = kProductName;
  options.width = kWindowWidth;
  options.height = kWindowHeight;
  options.iconId = 1;
  options.centred = true;
  options.pageLost = [] { messageBox(kPageLostText, kProductName); };
  options.startFailed = onStartFailed;
  // The installer and the uninstaller ask a running player to end with this message: it
  // ends as "Esci" does, icon removed, instead of being killed.
  options.quitMessage = std::string(kProductId) + "Quit";
  options.quit = requestQuit;
  options.beforeEngine = makeMediaControls;
  diagnostics::note("profile folder: " + (options.dataFolder.empty() ? "the web view's default" : options.dataFolder));
  webview::View* view = webview::create(options);
  if (!view) {
    media::stop();
    diagnostics::note("no web view: the download message is shown and the program ends");
    messageBox(kMissingRuntimeText, kProductName);
    openBrowser(kWebView2DownloadUrl);
    closeInstanceListener();
    diagnostics::stop();
    return 0;
  }
  player.view = view;

  prepareWindow(view, kWindowWidth, kWindowHeight);
  resetSharedState();

  webview::bind(view, "svMeta", 2,
                [](const std::vector<std::string>& args) { svMeta(args[0], args[1]); });
  webview::bind(view, "svState", 1,
                [](const std::vector<std::string>& args) { svState(args[0]); });
  webview::bind(view, "svCover", 1,
                [](const std::vector<std::string>& args) { svCover(args[0]); });

  // The tray's thread is waited for at the end (it waits for the click loop), so nothing of
  // this run touches the menu or the view once runPlayer has returned.
  auto trayEnded = std::make_shared<std::promise<void>>();
  std::future<void> trayDone = trayEnded->get_future();
  std::thread trayThread([trayEnded] {
    tray::run({kProductId, kProductName}, onTrayReady, [] {});
    trayEnded->set_value();
  });
  // Without a tray nothing could show a hidden window again or quit, so the window's
  // close has to end the program.
  if (!waitTrayReady(view, trayReadyTimeout) && !player.quitRequested) {
    diagnostics::note("tray: not ready after " + std::to_string(trayReadyTimeout.count()) +
                      " ms; closing the window ends the program");
    setCloseEndsProgram(true);
  }

  if (!player.quitRequested) {
    webview::setHtml(view, std::string(reinterpret_cast<const char*>(kPlayerPage), kPlayerPage_size));
    webview::run(view);
  }

  diagnostics::note("quit");
  media::stop();
  tray::quit();
  if (trayDone.wait_for(std::chrono::seconds(3)) == std::future_status::ready) {
    trayThread.join();
  } else {
    diagnostics::note("tray: still ending after 3 s; the program ends without it");
    trayThread.detach();
  }
  webview::destroy(view);
  closeInstanceListener();
  diagnostics::stop();
  return 0;
}

void endWithSession() {
  diagnostics::note("the session ends; so does the player");
  tray::quitNow();
  webview::destroy(player.view);
  closeInstanceListener();
  diagnostics::stop();
  endProcess(0);
}

void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}
