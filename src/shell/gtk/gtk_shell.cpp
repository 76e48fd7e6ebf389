// The GTK 3 + WebKitGTK window shell. Built as a module of its own
// (liblimpera-shell-gtk.so) that only window mode loads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/download_target.h"
#include "shell/gtk/scheme_bridge.h"
#include "shell/gtk/test_control.h"
#include "shell/window_shell.h"

namespace limpera::shell {
namespace {

// How long Destroy from another thread waits for the user-interface thread.
constexpr auto kDestroyWait = std::chrono::seconds(5);

// How long the close button waits for the page to say whether it asks the
// user first; a page that does not answer does not keep the window open.
constexpr guint kCloseAnswerWaitMs = 3000;

// What the close button asks the page: true to close now; false when
// closing would end a run in progress, and the page asks in its own dialog
// (and ends the program itself if the user says so).
constexpr const char* kCloseQuestion =
    "return typeof window.limperaCloseRequested === 'function' ? window.limperaCloseRequested() !== false : true;";

// Only these addresses leave the window for the user's browser: handing
// file:, data: or a desktop-specific scheme to the opener would let a link
// start arbitrary programs.
bool openableOutside(const char* uri) {
  for (const char* prefix : {"http://", "https://", "mailto:"})
    if (g_ascii_strncasecmp(uri, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// Context-menu entries that keep the page sound: clipboard and editing.
// Back, forward, reload, stop, "open in new window", downloads would leave
// the app's page or reload it into a state it cannot resume from.
bool keptMenuAction(WebKitContextMenuAction action) {
  // An allow list: an action not named here falls to the default, and onContextMenu then removes
  // its entry.
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:  // separators
      return true;
#ifndef NDEBUG
    // Debug builds keep the inspector entry, to go with the developer extras that CreateWindow
    // turns on in the same builds.
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return true;
#endif
    default:
      return false;
  }
}

class GtkShell final : public Application {
 public:
  // The parameter is moved from in the first initializer, so bridge_ and the body read info_
  // instead. This relies on info_ being declared before bridge_.
  explicit GtkShell(AppInfo info) : info_(std::move(info)), bridge_(info_.handler) {
    g_set_prgname(info_.name.c_str());
    g_set_application_name(info_.name.c_str());
    // Nothing of the page is kept on disk between runs: it is all served
    // from the program itself.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme has to be known to the context before CreateWindow loads the first address
    // through it.
    bridge_.Register(context_);
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShell::onDownloadStarted), this);
  }

  ~GtkShell() override {
    running_.store(false);
    if (closeTimer_) g_source_remove(closeTimer_);
    closing_.reset();  // a page's late answer to the close button finds nobody
    control_.reset();
    if (window_) gtk_widget_destroy(window_);
    bridge_.Stop();
    // Replies the workers posted after the loop ended: finish them so their
    // references are dropped on this thread.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_object_unref(context_);
  }

  void CreateWindow(const WindowSettings& settings) override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    GdkGeometry geometry{};
    geometry.min_width = settings.minWidth;
    geometry.min_height = settings.minHeight;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, TRUE);
    gtk_window_set_default_icon_name(info_.name.c_str());
    if (info_.iconFile.empty() || !gtk_window_set_icon_from_file(window, info_.iconFile.c_str(), nullptr))
      gtk_window_set_icon_name(window, info_.name.c_str());
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::onDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShell*>(self)->window_ = nullptr;
                       static_cast<GtkShell*>(self)->view_ = nullptr;
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);

    WebKitSettings* viewSettings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(viewSettings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(viewSettings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(viewSettings, FALSE);
#endif
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", viewSettings, nullptr));
    g_object_unref(viewSettings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::onDecidePolicy), this);
    // Never a second window: a new-window request goes where a link to
    // the same address would.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       static_cast<GtkShell*>(self)->sendOutside(uri ? uri : "");
                       return static_cast<GtkWidget*>(nullptr);
                     }),
                     this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::onContextMenu), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (event == WEBKIT_LOAD_FINISHED && shell->control_) shell->control_->Event("load-finished");
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    control_ = TestControl::FromEnvironment(
        view_, [this] { if (window_) gtk_window_close(GTK_WINDOW(window_)); },
        [this](int width, int height) { if (window_) gtk_window_resize(GTK_WINDOW(window_), width, height); });

    origin_ = std::string(kScheme) + "://" + info_.contentHost;
    const std::string start = origin_ + settings.startPath;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(window_);
  }

  std::expected<void, std::string> Run() override {
    // Also the result when the window was closed before Run: its "destroy" has already passed, so
    // nothing would end the loop.
    if (!window_) return std::unexpected("nenhuma janela foi criada");
    // Destroy acts only between this store and the one after gtk_main; outside that span it
    // returns without doing anything.
    running_.store(true);
    gtk_main();
    running_.store(false);
    return {};
  }

  void Destroy() override {
    if (!running_.load()) return;
    // The thread inside gtk_main owns the default context, so a call from one of its callbacks
    // destroys the window directly. Waiting there would block the very loop that has to do the
    // work.
    if (g_main_context_is_owner(nullptr)) {
      destroyWindow();
      return;
    }
    struct Pending {
      GtkShell* shell;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    // Shared because the wait below can time out with the callback still queued. The callback
    // holds its own reference, so the mutex and the condition variable outlive this call.
    auto pending = std::make_shared<Pending>();
    pending->shell = this;
    // High priority puts this ahead of the bridge's replies, which are queued at default priority.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto& p = **static_cast<std::shared_ptr<Pending>*>(data);
          p.shell->destroyWindow();
          {
            std::lock_guard lock(p.mu);
            p.done = true;
          }
          p.cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Pending>(pending),
        [](gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); });
    std::unique_lock lock(pending->mu);
    // The predicate covers a callback that finished before the wait began, as well as spurious
    // wake-ups. After a timeout the call returns without reporting it.
    pending->cv.wait_for(lock, kDestroyWait, [&] { return pending->done; });
  }

 private:
  // The close button (or the desktop's close request): the page decides
  // whether to ask first. The window stays until it answers (at most
  // kCloseAnswerWaitMs); then it closes, or stays for the page's question.
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (self->closeNow_ || !self->view_) return FALSE;  // let it close
    if (self->closeTimer_) return TRUE;                  // already asked
    self->closeTimer_ = g_timeout_add(kCloseAnswerWaitMs, &GtkShell::onCloseTimeout, self);
    // The answer may come after the shell is gone: it holds only a weak
    // reference to the shell's close state.
    auto* token = new std::weak_ptr<Closing>(self->closing_);
    webkit_web_view_call_async_javascript_function(
        self->view_, kCloseQuestion, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::weak_ptr<Closing>> token(static_cast<std::weak_ptr<Closing>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          const bool close = !value || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);
          if (auto closing = token->lock()) closing->shell->closeAnswered(close);
        },
        token);
    return TRUE;
  }

  static gboolean onCloseTimeout(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->closeTimer_ = 0;
    self->closeWindowNow();
    return G_SOURCE_REMOVE;
  }

  void closeAnswered(bool close) {
    if (!closeTimer_) return;  // the wait ran out first and closed the window
    g_source_remove(closeTimer_);
    closeTimer_ = 0;
    if (close) closeWindowNow();
  }

  void closeWindowNow() {
    closeNow_ = true;
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }

  // User-interface thread.
  void destroyWindow() {
    // Checked again because the loop may have ended between Destroy's own check and this callback,
    // which the destructor may then be the one to run.
    if (!running_.load()) return;
    if (window_) {
      gtk_widget_destroy(window_);  // "destroy" ends the loop
    } else {
      gtk_main_quit();
    }
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    const bool ours = self->isOwnAddress(uri);
    // The page's own export link becomes a file in the download folder.
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    // The document in view must itself be the app's. An export address that asks for a new window
    // fails this test and is dropped, since sendOutside does not pass on data: addresses.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsPageExport(uri) && page &&
        self->isOwnAddress(page)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) return FALSE;  // WebKit goes on
    webkit_policy_decision_ignore(decision);
    if (!ours) self->sendOutside(uri);
    return TRUE;
  }

  // Every download is saved without a question, under a name of its own
  // in the download folder; the page is told where it went, or why not.
  static void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    // Backs up FreePath: if a file takes the chosen name after the check, the download fails
    // instead of replacing it.
    webkit_download_set_allow_overwrite(download, FALSE);
    // The three handlers pass their results through strings attached to the download, so
    // simultaneous downloads do not mix and the strings are freed with the object. WebKit emits
    // "finished" after "failed" too, so the page is told from that one place.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                       const std::string path = FreePath(DownloadFolder(), SafeFileName(suggested));
                       gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
                       if (!uri) {
                         webkit_download_cancel(d);
                         return TRUE;
                       }
                       webkit_download_set_destination(d, uri);
                       g_free(uri);
                       g_object_set_data_full(G_OBJECT(d), "limpera-path", g_strdup(path.c_str()), g_free);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                       const bool said = error && error->message && *error->message;
                       // Never empty, because the page's script takes an empty error as success.
                       g_object_set_data_full(G_OBJECT(d), "limpera-error", g_strdup(said ? error->message : "?"),
                                              g_free);
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer shell) {
                       auto* s = static_cast<GtkShell*>(shell);
                       const auto* error = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "limpera-error"));
                       const auto* path = static_cast<const char*>(g_object_get_data(G_OBJECT(d), "limpera-path"));
                       // The error is looked at first: a download that fails midway already has
                       // its path attached.
                       if (error || !path) s->tellPage("", error ? error : "o arquivo não foi gravado");
                       else s->tellPage(path, "");
                     }),
                     self);
  }

  // Calls the page's exportFinished(ok, path, error), if it has one; the
  // values travel as (string) arguments, never spliced into the script.
  void tellPage(const std::string& path, const std::string& error) {
    if (!view_ || !running_.load()) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "path", "s", path.c_str());
    g_variant_dict_insert(&args, "error", "s", error.c_str());
    // The script derives ok from error === ''. No callback is given, so the script's result and
    // its failures are not looked at.
    webkit_web_view_call_async_javascript_function(
        view_, "if (typeof window.exportFinished === 'function') window.exportFinished(error === '', path, error);", -1,
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void sendOutside(const char* uri) const {
    if (openableOutside(uri) && info_.openExternal) info_.openExternal(uri);
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    // Walks a copy, since removing an item changes the menu's own list.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      if (!keptMenuAction(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // No menu at all when nothing is left.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  bool isOwnAddress(std::string_view uri) const {
    return uri.substr(0, origin_.size()) == origin_ &&
           (uri.size() == origin_.size() || uri[origin_.size()] == '/' || uri[origin_.size()] == '?' ||
            uri[origin_.size()] == '#');
  }

  AppInfo info_;
  SchemeBridge bridge_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string origin_;
  std::unique_ptr<TestControl> control_;
  std::atomic<bool> running_{false};
  // The close button's state (user-interface thread): the page's answer is
  // awaited while closeTimer_ runs; closeNow_ lets the next close through.
  struct Closing {
    GtkShell* shell;
  };
  std::shared_ptr<Closing> closing_ = std::make_shared<Closing>(Closing{this});
  guint closeTimer_ = 0;
  bool closeNow_ = false;
};

}  // namespace
}  // namespace limpera::shell

// The module's one entry point (see load_shell.h).
extern "C" __attribute__((visibility("default"))) limpera::shell::Application* limpera_shell_create(
    const limpera::shell::AppInfo& info, std::string& error) {
  // Unlike gtk_init, this returns FALSE when no display opens, so the caller gets a message and
  // the process goes on.
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "não foi possível abrir a tela (DISPLAY/WAYLAND_DISPLAY)";
    return nullptr;
  }
  // Standard exceptions become an error text here instead of crossing the C entry point. On
  // success the caller owns the returned object.
  try {
    return new limpera::shell::GtkShell(info);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}
