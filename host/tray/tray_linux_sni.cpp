// The tray's StatusNotifierItem: its properties, its icon as pixmaps, its methods and signals.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/ico.h"
#include "tray_linux.h"

namespace tray::backend {
namespace {

GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Hosts parse the description as XML 1.0 markup, which has no form at all (not even a
// character reference) for most control characters: one of them can make a host drop the
// whole tooltip. Each becomes a space, as do C1 controls and the two noncharacters;
// malformed UTF-8 becomes U+FFFD, which a D-Bus string could not carry either.
std::string xmlSafe(const std::string& text) {
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string out;
  for (const gchar* p = valid; *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    const bool allowed = (c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c != 0xFFFE && c != 0xFFFF);
    if (allowed)
      out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    else
      out += ' ';
  }
  g_free(valid);
  return out;
}

// A Qt panel guesses whether a tooltip title is rich text from a tag-like "<" or an
// "&lt;" in it, and would then draw a song called "<b>x</b>" bold. A word joiner after
// each "<" and "&" keeps the title from looking like markup and draws as nothing.
std::string neverMarkup(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '<' || c == '&') out += "\u2060";
  }
  return out;
}

GVariant* toolTip() {
  // The text is a heading line, then what is on now. Panels that draw a single field draw
  // the title, so the title carries what is on now and the heading goes under it; with
  // nothing after the heading, the heading is the title. The description is read as markup.
  const std::string text = model::tooltip();
  const std::size_t br = text.find('\n');
  const bool detail = br != std::string::npos;
  const std::string title = neverMarkup(xmlSafe(detail ? text.substr(br + 1) : text));
  gchar* description = g_markup_escape_text(xmlSafe(detail ? text.substr(0, br) : "").c_str(), -1);
  GVariant* value = g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), title.c_str(), description);
  g_free(description);
  return value;
}

}  // namespace

// The PNG images inside an ICO file as a(iiay): ARGB32 in network byte order.
GVariant* decodeIcon(const unsigned char* ico, std::size_t size) {
  const std::optional<ico::Directory> directory = ico::readDirectory(ico, size);
  if (!directory) return nullptr;
  GVariantBuilder images;
  g_variant_builder_init(&images, G_VARIANT_TYPE("a(iiay)"));
  bool any = false;
  for (const ico::Entry& entry : directory->entries) {
    if (!ico::isPng(ico, entry)) continue;
    const std::size_t bytes = entry.bytes, offset = entry.offset;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool loaded = gdk_pixbuf_loader_write(loader, ico + offset, bytes, nullptr) &&
                        gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* image = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (image) {
      const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
      const int channels = gdk_pixbuf_get_n_channels(image);
      const int stride = gdk_pixbuf_get_rowstride(image);
      const bool alpha = gdk_pixbuf_get_has_alpha(image);
      const guchar* pixels = gdk_pixbuf_read_pixels(image);
      std::vector<guchar> argb(static_cast<std::size_t>(width) * height * 4);
      guchar* out = argb.data();
      for (int y = 0; y < height; ++y) {
        const guchar* p = pixels + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x, p += channels) {
          *out++ = alpha ? p[3] : 255;
          *out++ = p[0];
          *out++ = p[1];
          *out++ = p[2];
        }
      }
      g_variant_builder_add(
          &images, "(ii@ay)", width, height,
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
      any = true;
    }
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  GVariant* result = g_variant_ref_sink(g_variant_builder_end(&images));
  if (any) return result;
  g_variant_unref(result);
  return nullptr;
}

GVariant* itemProperty(const char* name) {
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(thread.identity.id.c_str());
  if (n == "Title") return g_variant_new_string(thread.identity.title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "IconThemePath") return g_variant_new_string("");
  if (n == "IconPixmap") {
    std::lock_guard guard(shared.lock);
    return shared.pixmaps ? g_variant_ref(shared.pixmaps) : noPixmaps();
  }
  if (n == "ToolTip") return toolTip();
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

// A method of the StatusNotifierItem interface.
void itemMethod(const std::string& m, GDBusMethodInvocation* call) {
  // Without a primary-click handler there is nothing to do: hosts open the menu themselves.
  if (m == "Activate") model::primaryClick();
  g_dbus_method_invocation_return_value(call, nullptr);
}

void emitItemSignal(const char* name) {
  if (thread.bus)
    g_dbus_connection_emit_signal(thread.bus, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

}  // namespace tray::backend
