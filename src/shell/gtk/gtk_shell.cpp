// The Linux backend of the shell: GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "shell/plugins.hpp"
#include "shell/shell.hpp"
#include "shell/updater_plugin.hpp"
#include "support/text.hpp"

namespace pelmo::shell {

namespace {

// Test builds only: WebKitWebDriver starts the program with this argument and then drives the
// window. It lets any local process control the window, so release builds never honour it.
bool automation_requested() {
#ifdef PELMO_AUTOMATION
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // skip the program's own name
  while (start != std::string::npos && start + 1 < all.size()) {
    std::size_t end = all.find('\0', start + 1);
    if (all.substr(start + 1, end - start - 1) == "--automation") return true;
    start = end;
  }
#endif
  return false;
}

std::vector<std::string> own_command_line() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// Sets an environment variable while it lives, unless the inherited environment already has it,
// and then removes it again, so that what children inherit is what this process inherited.
class TemporaryEnvironmentVariable {
 public:
  TemporaryEnvironmentVariable(const char* name, const char* value)
      : name_(name), set_(g_getenv(name) == nullptr && g_setenv(name, value, FALSE)) {}
  TemporaryEnvironmentVariable(const TemporaryEnvironmentVariable&) = delete;
  TemporaryEnvironmentVariable& operator=(const TemporaryEnvironmentVariable&) = delete;
  ~TemporaryEnvironmentVariable() {
    if (set_) g_unsetenv(name_);
  }

 private:
  const char* name_;
  bool set_;
};

// Initialises GTK and opens the display. When the window draws without GL compositing, GDK's GL
// is never used, yet opening the display probes GLX, which loads the GL driver (here the software
// renderer with its compiler): a large share of the time before the first frame. GDK reads its
// GL switch once, while GTK is initialised, so the variable is needed only for this call.
bool open_display(bool gl_compositing) {
  if (gl_compositing) return gtk_init_check(nullptr, nullptr) == TRUE;
  TemporaryEnvironmentVariable no_gdk_gl("GDK_GL", "disable");
  return gtk_init_check(nullptr, nullptr) == TRUE;
}

bool own_page(std::string_view uri) { return uri.starts_with(std::string(page_origin) + "/"); }

bool web_address(std::string_view uri) { return uri.starts_with("https://") || uri.starts_with("http://"); }

// A link to the web opens in the user's browser, not in the program's window.
void open_in_browser(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    g_printerr("cannot open %s in the browser: %s\n", uri, error->message);
    g_error_free(error);
  }
}

// Each refusal of the window is said on standard error: what it refuses leaves no other trace.
void report_refusal(const char* what, const char* uri) {
  g_printerr("refused %s: %s\n", what, uri == nullptr ? "" : uri);
}

// True when the answer names itself an attachment, which the web view would save rather than show:
// the disposition type before any parameter, ignoring blanks and ASCII case.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* disposition =
      headers == nullptr ? nullptr : soup_message_headers_get_list(headers, "Content-Disposition");
  if (disposition == nullptr) return false;
  std::string_view value(disposition);
  std::string type(text::trim(value.substr(0, value.find(';'))));
  return g_ascii_strcasecmp(type.c_str(), "attachment") == 0;
}

// The page never has the web view save a file: installers and updates are fetched by the native
// side. A download that starts anyway (a link with a download attribute, a menu entry) is
// cancelled as it starts, before the view has chosen where to write it, so no file is created,
// truncated or replaced; should the view still ask for a place, it gets none.
void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     g_signal_connect(download, "decide-destination",
                                      G_CALLBACK(+[](WebKitDownload* refused, gchar*, gpointer) -> gboolean {
                                        webkit_download_cancel(refused);
                                        return TRUE;
                                      }),
                                      nullptr);
                     webkit_download_cancel(download);
                     report_refusal("a download", webkit_uri_request_get_uri(webkit_download_get_request(download)));
                   }),
                   nullptr);
}

// Test builds only: the end-to-end tests let a remote page stay in the window, to show that such
// a page is granted nothing even when it gets there.
bool remote_pages_kept() {
#ifdef PELMO_AUTOMATION
  return std::getenv("PELMO_E2E_KEEP_REMOTE_PAGES") != nullptr;
#else
  return false;
#endif
}

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

class GtkShell final : public Host {
 public:
  GtkShell(ShellContext context, Bridge::Dispatcher dispatcher)
      : context_(std::move(context)), bridge_(*this, std::move(dispatcher)) {}

  std::expected<void, std::string> build();
  int run_loop();

  void post_to_main(std::function<void()> task) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Native scripts run in the bridge's world, where no page script can see or imitate them.
  void evaluate_script(std::string_view webview_label, std::string script) override {
    if (view_ == nullptr || webview_label != main_label()) return;
    std::string world(bridge_script_world);
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), world.c_str(),
                                        nullptr, nullptr, nullptr, nullptr);
  }

  std::vector<std::string> webview_labels() const override { return {main_label()}; }

  void exit(int code) override {
    exit_code_ = code;
    quit();
  }

  void restart() override {
    std::vector<std::string> arguments = own_command_line();
    gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
    if (executable != nullptr && !arguments.empty()) {
      arguments[0] = executable;
      std::vector<gchar*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      GError* error = nullptr;
      if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        g_printerr("restart: %s\n", error->message);
        g_error_free(error);
      }
    }
    g_free(executable);
    exit(0);
  }

 private:
  const std::string& main_label() const { return context_.windows.front().label; }

  void quit() {
    if (quitting_) return;
    quitting_ = true;
    gtk_main_quit();
  }

  void serve(WebKitURISchemeRequest* request);
  void add_window_plugins();
  void add_bridge_scripts(WebKitUserContentManager* content);
  void on_script_message(WebKitJavascriptResult* result);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void on_load_committed();
  std::string own_page_uri() const { return std::string(page_origin) + "/" + context_.windows.front().page; }

  ShellContext context_;
  Bridge bridge_;
  GObjectPtr<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool automation_ = false;
  bool keep_remote_pages_ = false;  // test builds only: lets a test show a remote page gets no bridge
  std::string committed_uri_;       // the address of the document the view shows now
  std::string last_link_clicked_;   // the last link the user followed to the web
  bool quitting_ = false;
  int exit_code_ = 0;
};

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(context_.assets, path == nullptr ? "" : path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                             body);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  g_bytes_unref(bytes);
  std::string content_type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // Headers given explicitly are what the page's fetch() sees.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkShell::on_script_message(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // The committed address, not the view's: while a navigation is pending the view already names
  // the page it is going to.
  bridge_.handle_page_message(main_label(), own_page(committed_uri_), text);
  g_free(text);
}

void GtkShell::add_bridge_scripts(WebKitUserContentManager* content) {
  std::string own_pages = std::string(page_origin) + "/*";
  const gchar* allowed[] = {own_pages.c_str(), nullptr};
  std::string world(bridge_script_world);
  std::string page_script(page_world_script());
  std::string world_script(bridge_world_script());
  for (WebKitUserScript* script :
       {webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr),
        webkit_user_script_new_for_world(world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allowed,
                                         nullptr)}) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // Test builds only: where the page finds its fixtures, for the shell's own pages alone.
  if (context_.page_deployment_script) {
    WebKitUserScript* overrides =
        webkit_user_script_new(context_.page_deployment_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    webkit_user_content_manager_add_script(content, overrides);
    webkit_user_script_unref(overrides);
  }
  std::string handler(bridge_message_handler);
  std::string signal = "script-message-received::" + handler;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                     static_cast<GtkShell*>(self)->on_script_message(result);
                   }),
                   this);
  // Registered in the bridge's world only: frames and page scripts have no such handler.
  webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str());
}

// No frame downloads, and the top frame shows only the shell's own pages. Frames inside the page
// may load what they like otherwise: the view cannot tell their navigations from the top frame's,
// so the top frame is held at its response (a document from elsewhere is refused before it
// replaces the page) and at its commit (a document with no response, such as about:blank, is
// replaced by the page again).
gboolean GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (webkit_navigation_action_is_user_gesture(action) && uri != nullptr && web_address(uri)) open_in_browser(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && web_address(uri) && webkit_navigation_action_is_user_gesture(action) &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      last_link_clicked_ = uri;
    }
    return FALSE;
  }
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  // An answer the view cannot show, or one that asks to be saved, would become a download: in
  // any frame it is refused.
  if (!webkit_response_policy_decision_is_mime_type_supported(response) ||
      is_attachment(webkit_response_policy_decision_get_response(response))) {
    webkit_policy_decision_ignore(decision);
    report_refusal("a download", uri);
    return TRUE;
  }
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || keep_remote_pages_ ||
      (uri != nullptr && own_page(uri))) {
    return FALSE;
  }
  if (uri != nullptr && uri == last_link_clicked_) open_in_browser(uri);
  last_link_clicked_.clear();
  webkit_policy_decision_ignore(decision);
  report_refusal("a page from elsewhere", uri);
  return TRUE;
}

void GtkShell::on_load_committed() {
  const gchar* uri = webkit_web_view_get_uri(view_);
  committed_uri_ = uri == nullptr ? "" : uri;
  if (!own_page(committed_uri_) && !keep_remote_pages_) {
    webkit_web_view_load_uri(view_, own_page_uri().c_str());
  }
}

std::expected<void, std::string> GtkShell::build() {
  // A driven window keeps GL compositing: the driver's screenshots never complete without it.
  // Everywhere else the page draws without it: setting up GL costs more than it saves for one
  // small page, above all where the display renders GL in software.
  automation_ = automation_requested();
  const bool gl_compositing = automation_;
  if (!open_display(gl_compositing)) return std::unexpected("failed to initialize GTK (no display available)");
  const WindowConfig& config = context_.windows.front();
  keep_remote_pages_ = remote_pages_kept();
  // Without GL compositing the web view has no use for the DMA-BUF renderer, and setting it up
  // delays the first frame (by some 150 ms with a software GL driver). The web view reads the
  // switch while the view and its helper processes are created, all within build().
  std::optional<TemporaryEnvironmentVariable> no_dmabuf_renderer;
  if (!gl_compositing) no_dmabuf_renderer.emplace("WEBKIT_DISABLE_DMABUF_RENDERER", "1");

  add_process_plugin(bridge_);
  add_app_plugin(bridge_, context_);
  add_path_plugin(bridge_);
  add_window_plugins();
  add_updater_plugin(bridge_, UpdaterSettings{.endpoint = context_.updater.endpoints.front(),
                                              .pubkey = context_.updater.pubkey,
                                              .current_version = context_.version,
                                              .client = {}});

  // The web view's data (local storage among it) lives in the program's own folders.
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), context_.identifier.c_str(), "webview", nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), context_.identifier.c_str(), "webview", nullptr);
  GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr)));
  g_free(data_dir);
  g_free(cache_dir);
  web_context_.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(), nullptr)));

  std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(
      web_context_.get(), scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
      nullptr);
  refuse_downloads(web_context_.get());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
    g_signal_connect(web_context_.get(), "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "pelmo-assistant");
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                                          return static_cast<GtkShell*>(shell)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_bridge_scripts(content);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.scripts_enabled);
  // No blanket clipboard access for scripts (it would reach every frame, the human-check
  // provider's too): the page writes the clipboard only from a click, through the asynchronous
  // clipboard, which the web view grants to the click's own document.
  if (!gl_compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  // The page is served from the shell's own scheme, so its calls to the service are cross-origin.
  // The web view lets it reach the API's origin without the service's CORS headers, and no other.
  if (auto pattern = cors_allowlist_pattern(context_.api_base_url)) {
    const gchar* allowlist[] = {pattern->c_str(), nullptr};
    webkit_web_view_set_cors_allowlist(view_, allowlist);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config.size.width, config.size.height);
  GdkGeometry limits{};
  limits.min_width = config.min_size.width;
  limits.min_height = config.min_size.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), config.focus);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config.focus);

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             window_icon_size, window_icon_size, window_icon_size * 4, nullptr,
                                             nullptr);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->view_ = nullptr;
                     shell->quit();
                   }),
                   this);
  // The page (or a driving session) closing the view closes the window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->window_ != nullptr) gtk_widget_destroy(shell->window_);
                   }),
                   this);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) { return static_cast<GtkShell*>(self)->decide_policy(decision, type); }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->on_load_committed();
                   }),
                   this);
  webkit_web_view_load_uri(view_, own_page_uri().c_str());
  gtk_widget_show_all(window_);
  return {};
}

int GtkShell::run_loop() {
  gtk_main();
  if (window_ != nullptr) {
    GtkWidget* window = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(window);
  }
  return exit_code_;
}

void GtkShell::add_window_plugins() {
  auto query = [this](std::string name, std::function<nlohmann::json()> body) {
    bridge_.add_plugin_command(std::move(name), [this, body = std::move(body)](PluginCall& plugin) {
      if (window_ == nullptr) {
        plugin.call.responder.reject_text("window not found");
        return;
      }
      plugin.call.responder.resolve(body());
    });
  };
  auto window = [this] { return GTK_WINDOW(window_); };
  auto scale = [this] { return gtk_widget_get_scale_factor(window_); };
  auto state = [this] {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk == nullptr ? GdkWindowState{} : gdk_window_get_state(gdk);
  };
  auto size_json = [](int width, int height) { return nlohmann::json{{"width", width}, {"height", height}}; };
  auto position_json = [](int x, int y) { return nlohmann::json{{"x", x}, {"y", y}}; };

  query("plugin:window|title", [window] { return std::string(gtk_window_get_title(window())); });
  query("plugin:window|get_all_windows", [this] { return nlohmann::json::array({main_label()}); });
  query("plugin:window|scale_factor", [scale] { return static_cast<double>(scale()); });
  query("plugin:window|inner_size", [this, scale, size_json] {
    return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * scale(),
                     gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * scale());
  });
  query("plugin:window|outer_size", [window, scale, size_json] {
    int width = 0;
    int height = 0;
    gtk_window_get_size(window(), &width, &height);
    return size_json(width * scale(), height * scale());
  });
  auto position = [window, scale, position_json] {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window(), &x, &y);
    return position_json(x * scale(), y * scale());
  };
  query("plugin:window|outer_position", position);
  query("plugin:window|inner_position", position);
  query("plugin:window|is_focused", [window] { return gtk_window_is_active(window()) == TRUE; });
  query("plugin:window|is_maximized", [window] { return gtk_window_is_maximized(window()) == TRUE; });
  query("plugin:window|is_minimized", [state] { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  query("plugin:window|is_fullscreen", [state] { return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  query("plugin:window|is_visible", [this] { return gtk_widget_get_visible(window_) == TRUE; });
  query("plugin:window|is_resizable", [window] { return gtk_window_get_resizable(window()) == TRUE; });
  query("plugin:window|is_decorated", [window] { return gtk_window_get_decorated(window()) == TRUE; });
  query("plugin:window|is_enabled", [this] { return gtk_widget_get_sensitive(window_) == TRUE; });
  query("plugin:window|is_always_on_top", [] { return false; });
  const WindowConfig& config = context_.windows.front();
  query("plugin:window|is_maximizable", [value = config.maximizable] { return value; });
  query("plugin:window|is_minimizable", [value = config.minimizable] { return value; });
  query("plugin:window|is_closable", [value = config.closable] { return value; });
  query("plugin:window|theme", [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
  });
  query("plugin:window|internal_toggle_maximize", [window] {
    if (gtk_window_is_maximized(window())) {
      gtk_window_unmaximize(window());
    } else {
      gtk_window_maximize(window());
    }
    return nlohmann::json(nullptr);
  });
  auto monitor_json = [](GdkMonitor* monitor) -> nlohmann::json {
    if (monitor == nullptr) return nullptr;
    int factor = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    auto rect = [factor](const GdkRectangle& r) {
      return nlohmann::json{{"position", {{"x", r.x * factor}, {"y", r.y * factor}}},
                            {"size", {{"width", r.width * factor}, {"height", r.height * factor}}}};
    };
    nlohmann::json value = rect(geometry);
    value["name"] = model == nullptr ? nlohmann::json(nullptr) : nlohmann::json(model);
    value["scaleFactor"] = static_cast<double>(factor);
    value["workArea"] = rect(work);
    return value;
  };
  query("plugin:window|current_monitor", [this, monitor_json] {
    return monitor_json(gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gtk_widget_get_window(window_)));
  });
  query("plugin:window|primary_monitor", [this, monitor_json] {
    return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(window_)));
  });
  query("plugin:window|available_monitors", [this, monitor_json] {
    GdkDisplay* display = gtk_widget_get_display(window_);
    nlohmann::json monitors = nlohmann::json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return monitors;
  });
  query("plugin:window|cursor_position", [this] {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    int x = 0;
    int y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return nlohmann::json{{"x", x}, {"y", y}};
  });
  query("plugin:webview|get_all_webviews",
        [this] { return nlohmann::json::array({{{"windowLabel", main_label()}, {"label", main_label()}}}); });
  query("plugin:webview|webview_size", [this, scale, size_json] {
    return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(view_)) * scale(),
                     gtk_widget_get_allocated_height(GTK_WIDGET(view_)) * scale());
  });
  query("plugin:webview|webview_position", [position_json] { return position_json(0, 0); });
}

}  // namespace

std::expected<int, std::string> run_shell(ShellContext context, Bridge::Dispatcher dispatcher) {
  auto shell = std::make_unique<GtkShell>(std::move(context), std::move(dispatcher));
  if (auto built = shell->build(); !built) return std::unexpected(built.error());
  int code = shell->run_loop();
  // The shell stays alive until the process ends: tasks may still hold the bridge.
  static_cast<void>(shell.release());
  return code;
}

}  // namespace pelmo::shell
