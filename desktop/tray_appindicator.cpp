// The tray on Linux desktops: an Ayatana application indicator (a
// StatusNotifierItem, or a classic tray icon where the desktop has no
// indicator host), with GTK running on a thread of its own. Every GTK call
// happens on that thread.
//
// The indicator library (and GTK with it) is loaded with dlopen when the tray
// starts, not linked: `abacor serve` and the service must not pay for loading
// GTK's hundred libraries at every start, and a machine without the library
// still runs the application, without a tray. The headers give the types.

#include <dlfcn.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform.h"

namespace abacor::desktop::platform {

namespace fs = std::filesystem;

namespace {

struct TrayState {
  TraySpec spec;
  fs::path written_icon;  // the drawn image, written out for the indicator
  std::thread thread;
  GMainLoop* loop = nullptr;
};

std::mutex tray_mutex;
std::unique_ptr<TrayState> tray;

// The GTK, GLib and indicator functions the tray calls, looked up once.
#define ABACOR_TRAY_FUNCTIONS(X)                     \
  X(gtk_init_check)                                  \
  X(gtk_menu_new)                                    \
  X(gtk_separator_menu_item_new)                     \
  X(gtk_menu_item_new_with_label)                    \
  X(gtk_menu_shell_append)                           \
  X(gtk_widget_show_all)                             \
  X(gtk_widget_destroy)                              \
  X(g_signal_connect_data)                           \
  X(g_object_unref)                                  \
  X(g_main_loop_new)                                 \
  X(g_main_loop_run)                                 \
  X(g_main_loop_quit)                                \
  X(g_main_loop_unref)                               \
  X(g_idle_add)                                      \
  X(app_indicator_new)                               \
  X(app_indicator_set_title)                         \
  X(app_indicator_set_secondary_activate_target)     \
  X(app_indicator_set_menu)                          \
  X(app_indicator_set_status)

struct Api {
#define ABACOR_TRAY_MEMBER(name) decltype(&::name) name = nullptr;
  ABACOR_TRAY_FUNCTIONS(ABACOR_TRAY_MEMBER)
#undef ABACOR_TRAY_MEMBER
};

// The loaded functions, or nullptr when the library is missing or lacks one.
const Api* api() {
  static const Api* loaded = [] () -> const Api* {
    void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Api table;
    bool complete = true;
#define ABACOR_TRAY_LOAD(name)                                               \
  table.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  complete = complete && table.name != nullptr;
    ABACOR_TRAY_FUNCTIONS(ABACOR_TRAY_LOAD)
#undef ABACOR_TRAY_LOAD
    return complete ? &table : nullptr;
  }();
  return loaded;
}

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<const TrayItem*>(data);
  if (item->action) item->action();
}

gboolean quit_loop(gpointer data) {
  api()->g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

// The indicator takes icons by file; the drawn image goes to a private
// temporary file.
fs::path icon_path(TrayState& state) {
  std::error_code ec;
  if (!state.spec.icon_file.empty() && fs::is_regular_file(state.spec.icon_file, ec)) {
    return state.spec.icon_file;
  }
  const fs::path dir = fs::temp_directory_path(ec) / ("abacor-tray-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  state.written_icon = dir / "icon.ico";
  std::ofstream(state.written_icon, std::ios::binary) << encode_ico(state.spec.drawn_icon);
  return state.written_icon;
}

void run(TrayState* state, std::promise<bool> started) {
  const Api* gtk = api();
  if (!gtk || !gtk->gtk_init_check(nullptr, nullptr)) {
    started.set_value(false);
    return;
  }
  const std::string icon = icon_path(*state).string();
  AppIndicator* indicator = gtk->app_indicator_new(state->spec.id.c_str(), icon.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  gtk->app_indicator_set_title(indicator, state->spec.tooltip.c_str());
  GtkWidget* menu = gtk->gtk_menu_new();
  for (const TrayItem& item : state->spec.items) {
    GtkWidget* entry = item.label.empty() ? gtk->gtk_separator_menu_item_new()
                                          : gtk->gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.label.empty()) {
      gtk->g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate),
                                 const_cast<TrayItem*>(&item), nullptr, GConnectFlags(0));
      // Indicators open the menu on a click; the default item answers the
      // secondary (middle) click, the closest a status notifier offers.
      if (item.is_default) gtk->app_indicator_set_secondary_activate_target(indicator, entry);
    }
    gtk->gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu), entry);
  }
  gtk->gtk_widget_show_all(menu);
  gtk->app_indicator_set_menu(indicator, reinterpret_cast<GtkMenu*>(menu));
  gtk->app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  state->loop = gtk->g_main_loop_new(nullptr, FALSE);
  started.set_value(true);
  gtk->g_main_loop_run(state->loop);

  gtk->app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  gtk->g_object_unref(indicator);
  gtk->gtk_widget_destroy(menu);
  gtk->g_main_loop_unref(state->loop);
  state->loop = nullptr;
}

}  // namespace

bool start_tray(TraySpec spec) {
  std::lock_guard lock(tray_mutex);
  if (tray) return false;
  auto state = std::make_unique<TrayState>();
  state->spec = std::move(spec);
  std::promise<bool> started;
  auto result = started.get_future();
  state->thread = std::thread(run, state.get(), std::move(started));
  if (!result.get()) {
    state->thread.join();
    return false;
  }
  tray = std::move(state);
  return true;
}

void stop_tray() {
  std::unique_ptr<TrayState> state;
  {
    std::lock_guard lock(tray_mutex);
    state = std::move(tray);
  }
  if (!state) return;
  // loop is set before start_tray returned, so it is valid here.
  api()->g_idle_add(quit_loop, state->loop);
  std::error_code ec;
  if (state->thread.get_id() == std::this_thread::get_id()) {
    // Called from an item action: the loop ends after the action returns.
    state->thread.detach();
    (void)state.release();
    return;
  }
  state->thread.join();
  if (!state->written_icon.empty()) fs::remove_all(state->written_icon.parent_path(), ec);
}

}  // namespace abacor::desktop::platform
