// The Linux window host: GTK 3 and WebKitGTK, all on the main thread. The window only shows the
// control page; the page reaches the program over HTTP and nothing else: no script message
// handlers, no custom URI schemes, no injected code, and no navigation away from its origin.
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvane/config.hpp"
#include "shell/gtk/origin.hpp"
#include "shell/reload_pacer.hpp"
#include "shell/shell.hpp"

namespace korvane::shell {
namespace {

// Everything the window's callbacks need; lives on runWindow's stack for the whole event loop.
struct Host {
  const WindowConfig* config = nullptr;
  GtkApplication* app = nullptr;
  WebKitWebView* view = nullptr;
  ReloadPacer pacer;
  guint pendingReload = 0;  // GLib source of a paced reload, 0 when none
  bool built = false;       // the window was made
};

// Identity first (the window system reads it when the display is opened and the window
// realised), then the toolkit. Safe to call again once it has succeeded.
bool initToolkit(std::string& why) {
  if (gdk_display_get_default()) return true;
  g_set_prgname(KORVANE_APP_ID);
  g_set_application_name(KORVANE_PRODUCT_NAME);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* x11 = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
      why = "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    else
      why = std::string("cannot open display ") +
            (wayland && *wayland ? std::string("WAYLAND_DISPLAY=") + wayland + " " : "") +
            (x11 && *x11 ? std::string("DISPLAY=") + x11 : "");
    return false;
  }
  // The toolkit adopted the user's locale; numbers in the rest of the program stay "C".
  std::setlocale(LC_NUMERIC, "C");
  // Both halves of WM_CLASS name the application, as its desktop entry expects.
  gdk_set_program_class(KORVANE_APP_ID);
  return true;
}

// WebKit starts its network and content processes with every descriptor that is not marked
// close-on-exec, and the content process's sandbox passes them on. Without this the page's
// content process would hold the control server's listening socket and any relay or tunnel
// socket open at the time. Called before anything of WebKit may start a process; the program
// hands descriptors to children only through dup2, which clears the mark on the copy.
void keepDescriptorsFromChildren() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end || fd <= STDERR_FILENO || fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
      ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Local storage (where the page keeps its settings, the access token among them) lives under
// the user's data folder, readable by the user alone. Nothing is cached: the page shown is
// always the one the control server serves now.
WebKitWebContext* newWebContext() {
  gchar* dataDir = g_build_filename(g_get_user_data_dir(), "korvane", nullptr);
  gchar* cacheDir = g_build_filename(g_get_user_cache_dir(), "korvane", nullptr);
  if (g_mkdir_with_parents(dataDir, 0700) != 0)
    std::fprintf(stderr, "korvane: cannot create %s: %s; page settings will not be kept\n",
                 dataDir, g_strerror(errno));

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
  g_free(dataDir);
  g_free(cacheDir);
  // The page is on the loopback interface; a proxy from the environment must not see it.
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                         nullptr);
  webkit_website_data_manager_set_persistent_credential_storage_enabled(data, FALSE);

  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Page content runs in a bubblewrap sandbox where the system has it (WebKit then needs it);
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 turns it off where user namespaces are barred.
  if (gchar* bwrap = g_find_program_in_path("bwrap")) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    g_free(bwrap);
  }
  return context;
}

WebKitSettings* newSettings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // "… Korvane/0.4.0" at the end of the user agent: the program's version, seen by the server.
  webkit_settings_set_user_agent_with_application_details(settings, "Korvane", KORVANE_VERSION);
  return settings;
}

gboolean reloadNow(gpointer data) {
  auto* host = static_cast<Host*>(data);
  host->pendingReload = 0;
  keepDescriptorsFromChildren();  // a new content process starts for the reload
  webkit_web_view_load_uri(host->view, host->config->url.c_str());
  return G_SOURCE_REMOVE;
}

// A crashed or killed content process leaves an empty view: load the page again.
void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || host->pendingReload) return;
  const auto pause = host->pacer.next(ReloadPacer::Clock::now());
  if (pause.count() == 0)
    reloadNow(host);
  else
    host->pendingReload = g_timeout_add(static_cast<guint>(pause.count()), reloadNow, host);
}

// The view stays on the control page's origin and opens no further windows.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* host = static_cast<Host*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && sameOrigin(uri, host->config->url)) return FALSE;  // the default: go ahead
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// No camera, microphone, location, notifications or anything else a page may ask for.
gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (host->pendingReload) g_source_remove(host->pendingReload);
  host->pendingReload = 0;
  host->view = nullptr;
}

// Ctrl+Q closes the window, as Quit does on desktops with an application menu.
void onQuit(GSimpleAction*, GVariant*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  for (GList* w = gtk_application_get_windows(host->app); w;) {
    GList* next = w->next;  // closing may remove the window from the list
    gtk_window_close(GTK_WINDOW(w->data));
    w = next;
  }
}

// Undo and redo in the page's text fields. WebKitGTK binds copy, cut, paste and select-all to
// their keys by itself but leaves these two to the application, as an Edit menu would.
void onEditingCommand(GSimpleAction* action, GVariant*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (!host->view) return;
  const bool undo = g_strcmp0(g_action_get_name(G_ACTION(action)), "undo") == 0;
  webkit_web_view_execute_editing_command(
      host->view, undo ? WEBKIT_EDITING_COMMAND_UNDO : WEBKIT_EDITING_COMMAND_REDO);
}

void addAction(GActionMap* map, const char* name, GCallback handler, Host* host) {
  GSimpleAction* action = g_simple_action_new(name, nullptr);
  g_signal_connect(action, "activate", handler, host);
  g_action_map_add_action(map, G_ACTION(action));
  g_object_unref(action);
}

void onActivate(GtkApplication* app, gpointer data) {
  auto* host = static_cast<Host*>(data);
  const WindowConfig& config = *host->config;
  if (host->built) return;  // one window per process

  addAction(G_ACTION_MAP(app), "quit", G_CALLBACK(onQuit), host);
  addAction(G_ACTION_MAP(app), "undo", G_CALLBACK(onEditingCommand), host);
  addAction(G_ACTION_MAP(app), "redo", G_CALLBACK(onEditingCommand), host);
  const char* quitKeys[] = {"<Primary>q", nullptr};
  const char* undoKeys[] = {"<Primary>z", nullptr};
  const char* redoKeys[] = {"<Primary><Shift>z", "<Primary>y", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", quitKeys);
  gtk_application_set_accels_for_action(app, "app.undo", undoKeys);
  gtk_application_set_accels_for_action(app, "app.redo", redoKeys);

  keepDescriptorsFromChildren();
  WebKitWebContext* context = newWebContext();
  WebKitSettings* settings = newSettings();
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(context);
  g_object_unref(settings);
  host->view = view;
  host->built = true;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), host);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), host);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), host);

  GtkWidget* window = gtk_application_window_new(app);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_role(w, "korvane");  // the window's name for session managers
  gtk_window_set_icon_name(w, KORVANE_APP_ID);
  gtk_window_set_default_size(w, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.minWidth;
  hints.min_height = config.minHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(w, TRUE);
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), host);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // At once: nothing waits for the control server to listen.
  webkit_web_view_load_uri(view, config.url.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(w);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

}  // namespace

bool windowAvailable(std::string& why) { return initToolkit(why); }

int runWindow(const WindowConfig& config, int& argc, char**& argv, std::string& error) {
  if (!initToolkit(error)) return -1;

  Host host;
  host.config = &config;
  // Not unique: a second copy of the program opens a window of its own.
  host.app = gtk_application_new(KORVANE_APP_ID, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(host.app, "activate", G_CALLBACK(onActivate), &host);

  // The program's own options were read by start-up; the application sees none of them.
  char programName[] = "korvane";
  char* args[] = {argc > 0 && argv && argv[0] ? argv[0] : programName, nullptr};
  const int status = g_application_run(G_APPLICATION(host.app), 1, args);
  g_object_unref(host.app);
  if (!host.built) {
    error = "the window could not be opened (event loop status " + std::to_string(status) + ")";
    return -1;
  }
  return status;
}

}  // namespace korvane::shell
