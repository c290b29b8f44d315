// The player window and the message box on Linux (GTK 3).
#include <string>

#include <gtk/gtk.h>

#include "window.h"

namespace {

// The window these functions act on, given by prepareWindow.
struct PlayerWindow {
  webview::View* view = nullptr;
  GtkWidget* window = nullptr;
  int width = 0, height = 0;  // logical pixels: GTK applies the screen's scale itself
  bool closeEndsProgram = false;
  bool havePosition = false;  // where the window was when it was last hidden
  int lastX = 0, lastY = 0;
} player;

GtkWindow* playerWindow() { return GTK_WINDOW(player.window); }

void hidePlayer() {
  gtk_window_get_position(playerWindow(), &player.lastX, &player.lastY);
  player.havePosition = true;
  gtk_widget_hide(player.window);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
  if (player.closeEndsProgram) {
    if (player.view) webview::terminate(player.view);
  } else {
    hidePlayer();
  }
  return TRUE;  // the window is never destroyed from its close box
}

// The frame's extra size around the client area, as the window manager drew it last.
void frameExtra(GtkWindow* window, int& extraW, int& extraH) {
  extraW = extraH = 0;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  extraW = frame.width - gdk_window_get_width(gdk);
  extraH = frame.height - gdk_window_get_height(gdk);
  if (extraW < 0) extraW = 0;
  if (extraH < 0) extraH = 0;
}

void centreInWorkArea(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle work;
  gdk_monitor_get_workarea(monitor, &work);
  int extraW, extraH;
  frameExtra(window, extraW, extraH);
  const int frameW = player.width + extraW;
  const int frameH = player.height + extraH;
  const int x = work.x + (work.width - frameW) / 2;
  int y = work.y + (work.height - frameH) / 2;
  if (y < work.y) y = work.y;  // the caption never lies above the work area
  gtk_window_move(window, x, y);
}

}  // namespace

void prepareWindow(webview::View* view, int width, int height) {
  void* window = webview::window(view);
  player.view = view;
  player.window = GTK_WIDGET(window);
  player.width = width;
  player.height = height;
  webview::setSize(view, width, height, webview::Hint::Fixed);
  centreInWorkArea(playerWindow());
  g_signal_connect(GTK_WIDGET(window), "delete-event", G_CALLBACK(onDelete), nullptr);
}

void showWindow() {
  GtkWindow* window = playerWindow();
  if (!gtk_widget_get_visible(GTK_WIDGET(window)) && player.havePosition)
    gtk_window_move(window, player.lastX, player.lastY);
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

// A minimised window still counts as visible, as on the other platforms.
bool windowVisible() { return player.window && gtk_widget_get_visible(player.window); }

void toggleVisible() {
  if (!windowVisible())
    showWindow();
  else
    hidePlayer();
}

void setCloseEndsProgram(bool ends) { player.closeEndsProgram = ends; }

void messageBox(const std::string& text, const std::string& caption) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
}
