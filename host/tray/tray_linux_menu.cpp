// The tray's menu over the dbusmenu protocol: layout, properties, events and their signals.
#include <cstring>
#include <string>
#include <vector>

#include "tray_linux.h"

namespace tray::backend {
namespace {

// dbusmenu labels read "_" as the mnemonic marker; "__" is a plain underscore.
std::string menuLabel(const std::string& title) {
  std::string label;
  for (char c : title) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

// The pause and play signs that lead a title become theme icons, which panels draw in the
// menu's icon column whether or not a font has the sign; the label keeps the words only, or
// the sign would show twice (or once as an empty box, where no font has it).
struct ActionSign {
  const char* sign;
  const char* icon;
};
constexpr ActionSign kActionSigns[] = {{"\u23F8", "media-playback-pause"},
                                       {"\u25B6", "media-playback-start"}};

const ActionSign* actionSign(const std::string& title) {
  for (const ActionSign& each : kActionSigns)
    if (title.rfind(each.sign, 0) == 0) return &each;
  return nullptr;
}

std::string withoutSign(const std::string& title, const ActionSign& sign) {
  const std::size_t words = title.find_first_not_of(' ', std::strlen(sign.sign));
  return words == std::string::npos ? "" : title.substr(words);
}

bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* each;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &each))
    if (std::strcmp(each, name) == 0) return true;
  return false;
}

// a{sv} of one menu entry; names (as) limits the properties, empty or null means all.
GVariant* entryProperties(const Item& item, GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, auto make) {
    if (wanted(names, name)) g_variant_builder_add(&props, "{sv}", name, make());
  };
  if (item.kind == Item::Kind::Separator) {
    add("type", [] { return g_variant_new_string("separator"); });
  } else {
    const ActionSign* sign = actionSign(item.title);
    const std::string title = sign ? withoutSign(item.title, *sign) : item.title;
    add("label", [&] { return g_variant_new_string(menuLabel(title).c_str()); });
    if (sign) add("icon-name", [sign] { return g_variant_new_string(sign->icon); });
    add("enabled", [&] { return g_variant_new_boolean(item.enabled); });
    if (!item.tooltip.empty())
      add("accessible-desc", [&] { return g_variant_new_string(item.tooltip.c_str()); });
    if (item.kind == Item::Kind::Checkbox) {
      add("toggle-type", [] { return g_variant_new_string("checkmark"); });
      add("toggle-state", [&] { return g_variant_new_int32(item.checked ? 1 : 0); });
    }
  }
  add("visible", [] { return g_variant_new_boolean(TRUE); });
  return g_variant_builder_end(&props);
}

GVariant* rootProperties(GVariant* names) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (wanted(names, "children-display"))
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&props);
}

GVariant* noChildren() { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); }

const Item* findIn(const std::vector<Item>& items, int id) {
  for (const Item& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

void invalidId(GDBusMethodInvocation* call, int id) {
  g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu entry %d", id);
}

void getLayout(GVariant* args, GDBusMethodInvocation* call) {
  gint32 parent, depth;
  GVariant* names;
  g_variant_get(args, "(ii@as)", &parent, &depth, &names);
  const std::vector<Item> items = model::snapshot();
  GVariant* node = nullptr;
  if (parent == 0) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0)
      for (const Item& item : items)
        g_variant_builder_add(
            &children, "v",
            g_variant_new("(i@a{sv}@av)", item.id, entryProperties(item, names), noChildren()));
    node = g_variant_new("(i@a{sv}av)", 0, rootProperties(names), &children);
  } else if (const Item* item = findIn(items, parent)) {
    node = g_variant_new("(i@a{sv}@av)", item->id, entryProperties(*item, names), noChildren());
  }
  g_variant_unref(names);
  if (!node) return invalidId(call, parent);
  g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", thread.revision, node));
}

void getGroupProperties(GVariant* args, GDBusMethodInvocation* call) {
  GVariant *ids, *names;
  g_variant_get(args, "(@ai@as)", &ids, &names);
  const std::vector<Item> items = model::snapshot();
  GVariantBuilder result;
  g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
  gsize count = 0;
  const gint32* wantedIds =
      static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
  for (const Item& item : items) {
    bool listed = count == 0;
    for (gsize i = 0; i < count && !listed; ++i) listed = wantedIds[i] == item.id;
    if (listed) g_variant_builder_add(&result, "(i@a{sv})", item.id, entryProperties(item, names));
  }
  g_variant_unref(ids);
  g_variant_unref(names);
  g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &result));
}

void getEntryProperty(GVariant* args, GDBusMethodInvocation* call) {
  gint32 id;
  const char* name;
  g_variant_get(args, "(i&s)", &id, &name);
  const std::vector<Item> items = model::snapshot();
  const Item* item = findIn(items, id);
  if (!item) return invalidId(call, id);
  GVariant* props = g_variant_ref_sink(entryProperties(*item, nullptr));
  GVariant* value = g_variant_lookup_value(props, name, nullptr);
  g_variant_unref(props);
  if (!value)
    return g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                 "menu entry %d has no property %s", id, name);
  g_dbus_method_invocation_return_value(call, g_variant_new("(@v)", g_variant_new_variant(value)));
  g_variant_unref(value);
}

// False when the entry does not exist.
bool menuEvent(gint32 id, const char* event) {
  Item* item = model::find(id);
  if (!item && id != 0) return false;
  if (item && std::strcmp(event, "clicked") == 0) model::offerClick(item);
  return true;
}

}  // namespace

GVariant* menuProperty(const char* name) {
  const std::string n = name;
  if (n == "Version") return g_variant_new_uint32(3);
  if (n == "TextDirection") return g_variant_new_string("ltr");
  if (n == "Status") return g_variant_new_string("normal");
  if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// A method of the dbusmenu interface.
void menuMethod(const std::string& m, GVariant* args, GDBusMethodInvocation* call) {
  const char* method = m.c_str();
  if (m == "GetLayout") return getLayout(args, call);
  if (m == "GetGroupProperties") return getGroupProperties(args, call);
  if (m == "GetProperty") return getEntryProperty(args, call);
  if (m == "Event") {
    gint32 id;
    const char* event;
    g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!menuEvent(id, event)) return invalidId(call, id);
    return g_dbus_method_invocation_return_value(call, nullptr);
  }
  if (m == "EventGroup") {
    GVariantIter* events;
    g_variant_get(args, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    const char* event;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr))
      if (!menuEvent(id, event)) g_variant_builder_add(&errors, "i", id);
    g_variant_iter_free(events);
    return g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
  }
  if (m == "AboutToShow")
    return g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
  if (m == "AboutToShowGroup")
    return g_dbus_method_invocation_return_value(
        call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                            g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  g_dbus_method_invocation_return_error(call, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

void emitLayout() {
  thread.layoutPending = false;
  ++thread.revision;
  if (thread.bus)
    g_dbus_connection_emit_signal(thread.bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", thread.revision, 0), nullptr);
}

void emitEntries(const std::set<int>& ids) {
  ++thread.revision;
  if (!thread.bus) return;
  const std::vector<Item> items = model::snapshot();
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  for (const int id : ids)
    if (const Item* item = findIn(items, id))
      g_variant_builder_add(&updated, "(i@a{sv})", id, entryProperties(*item, nullptr));
  g_dbus_connection_emit_signal(
      thread.bus, nullptr, kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
      g_variant_new("(a(ia{sv})@a(ias))", &updated,
                    g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
      nullptr);
}

}  // namespace tray::backend
