// The window host on GTK 3 and WebKitGTK 4.1. GTK and WebKit are touched on the window's
// thread only; other threads reach it through Dispatch.
#include "webview/webview.h"

#include <algorithm>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/file_system.h"
#include "core/paths.h"
#include "webview/linux/gobject.h"
#include "webview/linux/virtual_keys.h"
#include "webview/rpc.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <gdk/gdkx.h>
#include <X11/Xutil.h>
// Xlib's macros collide with our names.
#undef Status
#undef None
#undef Bool

namespace kestrova::webview {

namespace {

// The queue shared between Dispatch callers and the idle source that drains it. The idle
// source keeps the state alive through its destroy-notify, so a window destroyed while a
// drain is pending never leaves the source pointing at freed memory.
struct DispatchState {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool scheduled = false;
  bool alive = true;  // false once the window is gone: queued work is dropped
};

// The scheme requests whose handler is still running on its worker; the window waits for them
// before it goes, since the handler reaches the window's owner.
struct SchemeWorkers {
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;

  void waitIdle() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running == 0; });
  }
};

gboolean drainQueue(gpointer data) {
  auto& state = **static_cast<std::shared_ptr<DispatchState>*>(data);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(state.mu);
    work.swap(state.queue);
    state.scheduled = false;
    if (!state.alive) return G_SOURCE_REMOVE;
  }
  for (auto& fn : work) {
    {
      std::lock_guard lock(state.mu);
      if (!state.alive) break;
    }
    fn();
  }
  return G_SOURCE_REMOVE;
}

void freeQueueRef(gpointer data) { delete static_cast<std::shared_ptr<DispatchState>*>(data); }

bool& gtkAsked() {
  static bool asked = false;
  return asked;
}

bool ensureGtk() {
  gtkAsked() = true;
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Does, before the toolkit starts, what its start would do to the process as a whole, so that
// other threads may run while it starts, which is slow: sets the locale as it would (and has it
// leave the locale), and takes the launcher's startup notification out of the environment (as it
// would, with an unsetenv beside other threads' getenv). Answers that notification's id, for
// giveStartupId once the toolkit has started.
std::optional<std::string> prepareProcessAhead() {
  if (gtkAsked()) return std::nullopt;
  std::setlocale(LC_ALL, "");
  gtk_disable_setlocale();
  const char* id = std::getenv("DESKTOP_STARTUP_ID");
  if (!id) return std::nullopt;
  std::string kept = id;
  unsetenv("DESKTOP_STARTUP_ID");
  return kept;
}

void giveStartupId(const std::string& id) {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display) && !id.empty())
    gdk_x11_display_set_startup_notification_id(display, id.c_str());
}

// GDK writes the program's WM_CLASS when it realises a window; this one takes its own class
// instead, before it is first mapped (window managers read the class then). The instance part
// is the class in lower case.
void setWindowClass(GtkWidget* window, const std::string& cls) {
  gtk_widget_realize(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  std::string instance = cls;
  for (char& c : instance) c = g_ascii_tolower(c);
  XClassHint hint;
  hint.res_name = instance.data();
  hint.res_class = const_cast<char*>(cls.c_str());
  XSetClassHint(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hint);
}

// The one carrier of every document, and the channel bound functions call through.
constexpr const char* kExternalScript =
    "window.__kestrovaPost=function(c,s){window.webkit.messageHandlers[c].postMessage(String(s));};"
    "window.external={invoke:function(s){window.__kestrovaPost('external',s);}};";

}  // namespace

struct WebView::Impl {
  HostOptions options;
  GtkWidget* window = nullptr;  // owned: destroyed in ~WebView unless the user closed it
  WebKitWebView* browser = nullptr;  // a child of window
  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> content;
  GRef<GTlsCertificate> testCA;   // set only with the options' test CA
  GRef<GTlsCertificate> allowed;  // the certificate let through for the test CA's host
  std::shared_ptr<DispatchState> dispatch = std::make_shared<DispatchState>();
  std::shared_ptr<SchemeWorkers> schemeWorkers = std::make_shared<SchemeWorkers>();
  Bindings bindings;
  std::map<std::string, std::function<void(std::string)>> messageHandlers;
  std::set<guint> keysDown;
  bool destroyed = false;
  bool running = false;
  int minW = 0, minH = 0, maxW = 0, maxH = 0;

  void applyGeometry() {
    GdkGeometry g{};
    int hints = 0;
    if (minW > 0 && minH > 0) {
      g.min_width = minW;
      g.min_height = minH;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (maxW > 0 && maxH > 0) {
      g.max_width = maxW;
      g.max_height = maxH;
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, static_cast<GdkWindowHints>(hints));
  }

  void onRpcMessage(const std::string& text, WebView* self);
};

namespace {

WebView::Impl* implOf(gpointer p) { return static_cast<WebView::Impl*>(p); }

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* impl = implOf(p);
  if (impl->options.beforeClose && !impl->options.beforeClose()) return TRUE;  // kept open
  return FALSE;
}

void onDestroy(GtkWidget*, gpointer p) {
  auto* impl = implOf(p);
  impl->destroyed = true;
  impl->window = nullptr;
  impl->browser = nullptr;
  {
    std::lock_guard lock(impl->dispatch->mu);
    impl->dispatch->alive = false;
    impl->dispatch->queue.clear();
  }
  if (impl->running) gtk_main_quit();
}

gboolean onAnyEvent(GtkWidget* widget, GdkEvent* event, gpointer p) {
  auto* impl = implOf(p);
  if (!impl->options.nativeMessage) return FALSE;
  NativeMessage m;
  m.window = widget;
  m.message = static_cast<unsigned>(event->type);
  m.event = event;
  return impl->options.nativeMessage(m) ? TRUE : FALSE;
}

gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer p) {
  auto* impl = implOf(p);
  // GTK marks no auto-repeat, so a key counts as repeated while it has not been released.
  const bool repeat = !impl->keysDown.insert(event->keyval).second;
  if (repeat || !impl->options.accelerator) return FALSE;
  const unsigned key = VirtualKeyOf(event->keyval);
  return key != 0 && impl->options.accelerator(key) ? TRUE : FALSE;
}

gboolean onKeyRelease(GtkWidget*, GdkEventKey* event, gpointer p) {
  implOf(p)->keysDown.erase(event->keyval);
  return FALSE;
}

gboolean onFocusIn(GtkWidget*, GdkEventFocus*, gpointer p) {
  auto* impl = implOf(p);
  if (impl->options.autofocus && impl->browser) gtk_widget_grab_focus(GTK_WIDGET(impl->browser));
  return FALSE;
}

gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Pages never read the clipboard; refuse without asking anybody.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  return FALSE;
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer p) {
  return implOf(p)->options.debug ? FALSE : TRUE;
}

// The authority of `uri` as an address writes it ("host" or "host:port"), and its parts; none
// for anything but https without user information.
struct tlsEndpoint {
  std::string authority;
  std::string host;
  int port = 443;
};
std::optional<tlsEndpoint> httpsEndpoint(const char* uri) {
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<tlsEndpoint> out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && g_ascii_strcasecmp(scheme, "https") == 0 && host && *host && !g_uri_get_userinfo(parsed)) {
    tlsEndpoint e;
    e.host = host;
    e.authority = e.host.find(':') == std::string::npos ? e.host : "[" + e.host + "]";
    if (const int port = g_uri_get_port(parsed); port != -1) {
      e.port = port;
      e.authority += ":" + std::to_string(port);
    }
    out = std::move(e);
  }
  g_uri_unref(parsed);
  return out;
}

// A certificate the system does not trust is let through only with a test CA, only on its one
// host and only when it verifies against that CA for that host; then the load starts again.
gboolean onTlsErrors(WebKitWebView* view, const gchar* uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                     gpointer p) {
  auto* impl = implOf(p);
  if (!impl->testCA || !uri || !certificate) return FALSE;
  const auto endpoint = httpsEndpoint(uri);
  if (!endpoint || endpoint->authority != impl->options.testCAHost) return FALSE;
  GSocketConnectable* identity = g_network_address_new(endpoint->host.c_str(), static_cast<guint16>(endpoint->port));
  const GTlsCertificateFlags problems = g_tls_certificate_verify(certificate, identity, impl->testCA.get());
  g_object_unref(identity);
  if (problems != 0) return FALSE;
  // Let through once: failing again with it would only repeat the load for ever.
  if (impl->allowed && g_tls_certificate_is_same(impl->allowed.get(), certificate)) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(impl->context.get(), certificate, endpoint->host.c_str());
  impl->allowed = GRef<GTlsCertificate>::Ref(certificate);
  webkit_web_view_load_uri(view, uri);
  return TRUE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* impl = implOf(p);
  if (event == WEBKIT_LOAD_FINISHED && impl->options.loadFinished) impl->options.loadFinished();
}

// Top-level navigations outside the window's rule are refused; WebKit does not say which frame
// a navigation is for, so a frame's that leaves the rule is refused too (the program's page has
// no frames of another address).
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer p) {
  auto* impl = implOf(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !impl->options.allowNavigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (impl->options.allowNavigation(uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
  auto* impl = implOf(p);
  if (impl->options.pageFailed) impl->options.pageFailed(PageFailure::Gone);
}

void onResponsiveChanged(WebKitWebView* view, GParamSpec*, gpointer p) {
  auto* impl = implOf(p);
  if (!webkit_web_view_get_is_web_process_responsive(view) && impl->options.pageFailed)
    impl->options.pageFailed(PageFailure::Unresponsive);
}

// WebKit's own zoom (a gesture, or Ctrl+wheel on some versions) is put back: the page is laid out
// for its own size; the page's own zooming (of an image) is its business.
void onZoomChanged(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// Nothing dropped onto the window reaches the page: WebKit would load a dropped file in place of
// it.
void refuseDrops(WebKitWebView* view) { gtk_drag_dest_unset(GTK_WIDGET(view)); }

struct MessageTarget {
  WebView::Impl* impl;
  std::string name;
};

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  auto* target = static_cast<MessageTarget*>(p);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // the page posts JSON text only
  GChars text(jsc_value_to_string(value));
  auto it = target->impl->messageHandlers.find(target->name);
  if (it != target->impl->messageHandlers.end() && it->second) it->second(text.get() ? text.get() : "");
}

void freeMessageTarget(gpointer p, GClosure*) { delete static_cast<MessageTarget*>(p); }

struct SchemeTarget {
  std::shared_ptr<const std::function<SchemeResponse(const SchemeRequest&)>> handler;
  std::shared_ptr<DispatchState> dispatch;
  std::shared_ptr<SchemeWorkers> workers;
};

// A body streamed from a byte source: WebKit reads it through GIO's asynchronous reads, which
// run this stream's blocking read on GIO's worker threads, a piece at a time.
struct SourceStreamState {
  std::shared_ptr<const core::ByteSource> source;
  std::uint64_t next = 0;
  std::uint64_t end = 0;
};

struct KestrovaSourceStream {
  GInputStream parent;
  SourceStreamState* state;
};
struct KestrovaSourceStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(KestrovaSourceStream, kestrova_source_stream, G_TYPE_INPUT_STREAM)

gssize sourceStreamRead(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  auto& st = *reinterpret_cast<KestrovaSourceStream*>(stream)->state;
  if (st.next >= st.end || count == 0) return 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, st.end - st.next));
  auto bytes = st.source->ReadAt(st.next, n);
  // A file cut short under the answer ends it with an error rather than with fewer bytes.
  if (!bytes || bytes->empty() || bytes->size() > n) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the content cannot be read");
    return -1;
  }
  std::memcpy(buffer, bytes->data(), bytes->size());
  st.next += bytes->size();
  return static_cast<gssize>(bytes->size());
}

void sourceStreamFinalize(GObject* object) {
  delete reinterpret_cast<KestrovaSourceStream*>(object)->state;
  G_OBJECT_CLASS(kestrova_source_stream_parent_class)->finalize(object);
}

void kestrova_source_stream_class_init(KestrovaSourceStreamClass* cls) {
  G_OBJECT_CLASS(cls)->finalize = sourceStreamFinalize;
  G_INPUT_STREAM_CLASS(cls)->read_fn = sourceStreamRead;
}

void kestrova_source_stream_init(KestrovaSourceStream* self) { self->state = new SourceStreamState(); }

GInputStream* newSourceStream(std::shared_ptr<const core::ByteSource> source, std::uint64_t offset,
                              std::uint64_t length) {
  auto* stream = static_cast<KestrovaSourceStream*>(g_object_new(kestrova_source_stream_get_type(), nullptr));
  stream->state->source = std::move(source);
  stream->state->next = offset;
  stream->state->end = offset + length;
  return G_INPUT_STREAM(stream);
}

void freeString(gpointer p) { delete static_cast<std::string*>(p); }

GInputStream* bodyStream(SchemeResponse& res, gint64& size) {
  if (res.source) {
    size = static_cast<gint64>(res.length);
    return newSourceStream(std::move(res.source), res.offset, res.length);
  }
  auto* body = new std::string(std::move(res.body));
  size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), freeString, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

// One request on its way: made on the window's thread, answered by a worker, finished (and
// freed) on the window's thread again.
struct SchemeCall {
  WebKitURISchemeRequest* request;  // our reference
  std::shared_ptr<DispatchState> dispatch;
  SchemeResponse response;
};

gboolean finishSchemeCall(gpointer p) {
  auto* call = static_cast<SchemeCall*>(p);
  {
    std::lock_guard lock(call->dispatch->mu);
    if (!call->dispatch->alive) return G_SOURCE_REMOVE;
  }
  SchemeResponse& res = call->response;
  if (res.unanswered) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "abandoned");
    webkit_uri_scheme_request_finish_error(call->request, error);
    g_error_free(error);
    return G_SOURCE_REMOVE;
  }
  gint64 size = 0;
  GRef<GInputStream> stream = GRef<GInputStream>::Take(bodyStream(res, size));
  GRef<WebKitURISchemeResponse> response =
      GRef<WebKitURISchemeResponse>::Take(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(res.status), nullptr);
  if (!res.contentType.empty()) webkit_uri_scheme_response_set_content_type(response.get(), res.contentType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : res.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(call->request, response.get());
  return G_SOURCE_REMOVE;
}

void freeSchemeCall(gpointer p) {
  auto* call = static_cast<SchemeCall*>(p);
  g_object_unref(call->request);
  delete call;
}

SchemeRequest readSchemeRequest(WebKitURISchemeRequest* request) {
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = path && *path ? path : "/";
  if (auto q = req.uri.find('?'); q != std::string::npos) {
    req.query = req.uri.substr(q + 1);
    if (auto h = req.query.find('#'); h != std::string::npos) req.query.resize(h);
  }
  if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        in,
        [](const char* name, const char* value, gpointer list) {
          static_cast<std::vector<std::pair<std::string, std::string>>*>(list)->emplace_back(name, value);
        },
        &req.headers);
  }
  // WebKit drops its reference when the page stops waiting; ours is then the only one.
  req.abandoned = [request] { return g_atomic_int_get(&G_OBJECT(request)->ref_count) <= 1; };
  return req;
}

// The handler's file work never runs on the window's thread: a worker answers, and the answer
// is finished from the window's loop.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer p) {
  auto* target = static_cast<SchemeTarget*>(p);
  auto* call = new SchemeCall{static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), target->dispatch, {}};
  SchemeRequest req = readSchemeRequest(request);
  {
    std::lock_guard lock(target->workers->mu);
    ++target->workers->running;
  }
  std::thread([call, req = std::move(req), handler = target->handler, workers = target->workers]() mutable {
    call->response = (*handler)(req);
    req = SchemeRequest{};
    handler.reset();
    g_idle_add_full(G_PRIORITY_DEFAULT, finishSchemeCall, call, freeSchemeCall);
    std::lock_guard lock(workers->mu);
    --workers->running;
    workers->idle.notify_all();
  }).detach();
}

void freeSchemeTarget(gpointer p) { delete static_cast<SchemeTarget*>(p); }

}  // namespace
}  // namespace kestrova::webview

namespace kestrova::webview {

void WebView::Impl::onRpcMessage(const std::string& text, WebView* self) {
  auto script = RpcAnswerScript(bindings, text);
  if (!script) return;
  self->Dispatch([self, script = std::move(*script)] { self->Eval(script); });
}


WebView::WebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

namespace {

// The engine's context over a data folder (none: nothing kept), with its profile folders.
Result<GRef<WebKitWebContext>> newContext(const std::filesystem::path& dataPath) {
  GRef<WebKitWebsiteDataManager> data;
  if (dataPath.empty()) {
    data = GRef<WebKitWebsiteDataManager>::Take(webkit_website_data_manager_new_ephemeral());
  } else {
    // WebKit would make them with 0755; the profile holds the page's storage and cookies.
    for (const auto& folder : {dataPath, dataPath / "cache"})
      if (auto made = core::Fs().CreateFolders(folder, 0700); !made) return Fail(std::move(made.error()));
    const std::string base = core::Utf8Of(dataPath);
    const std::string cache = core::Utf8Of(dataPath / "cache");
    data = GRef<WebKitWebsiteDataManager>::Take(webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  }
  return GRef<WebKitWebContext>::Take(webkit_web_context_new_with_website_data_manager(data.get()));
}

// A context made ahead by PrepareHostWhile, until a host over its folder takes it; on the
// window's thread only.
struct preparedContext {
  std::filesystem::path dataPath;
  GRef<WebKitWebContext> context;
};
std::optional<preparedContext>& prepared() {
  static std::optional<preparedContext> kept;
  return kept;
}

Result<GRef<WebKitWebContext>> contextFor(const std::filesystem::path& dataPath) {
  std::optional<preparedContext> ready = std::exchange(prepared(), std::nullopt);
  if (ready && ready->dataPath == dataPath) return std::move(ready->context);
  return newContext(dataPath);
}

}  // namespace

void PrepareHostWhile(const std::filesystem::path& dataPath, std::string_view,
                      const std::function<void()>& work) {
  // The work's thread may read the locale and the environment, which are made what the
  // toolkit makes them before it starts; the toolkit's start (about as long as the engine's
  // context) then goes beside the work too.
  const std::optional<std::string> startupId = prepareProcessAhead();
  std::thread worker(work);
  const bool toolkit = ensureGtk();
  if (toolkit && startupId) giveStartupId(*startupId);
  // A context that cannot be made here is made again, and its failure told, by the host.
  if (toolkit && !dataPath.empty())
    if (auto made = newContext(dataPath)) prepared() = preparedContext{dataPath, std::move(*made)};
  worker.join();
}

Result<std::unique_ptr<WebView>> WebView::NewWithOptions(HostOptions options) {
  if (!ensureGtk()) return Fail(Error("Не удалось открыть окно: нет доступа к экрану"));
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto& o = impl->options;

  auto context = contextFor(o.dataPath);
  if (!context) return Fail(std::move(context.error()));
  impl->context = std::move(*context);
  if (!o.scheme.empty() && o.schemeHandler) {
    auto handler = std::make_shared<const std::function<SchemeResponse(const SchemeRequest&)>>(o.schemeHandler);
    webkit_web_context_register_uri_scheme(impl->context.get(), o.scheme.c_str(), onSchemeRequest,
                                           new SchemeTarget{handler, impl->dispatch, impl->schemeWorkers},
                                           freeSchemeTarget);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, o.scheme.c_str());
  }
  impl->content = GRef<WebKitUserContentManager>::Take(webkit_user_content_manager_new());
  if (!o.testCA.empty() && !o.testCAHost.empty()) {
    GError* error = nullptr;
    impl->testCA = GRef<GTlsCertificate>::Take(g_tls_certificate_new_from_file(o.testCA.c_str(), &error));
    if (!impl->testCA) {
      const std::string why = error ? error->message : "";
      g_clear_error(&error);
      return Fail(Error("Не удалось прочитать сертификат тестового ЦС: " + why));
    }
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, o.debug ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  impl->browser = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context.get(),
                                               "user-content-manager", impl->content.get(), "settings",
                                               settings, nullptr));
  g_object_unref(settings);
  if (!impl->browser) return Fail(Error("Не удалось создать окно просмотра"));

  const auto& w = o.window;
  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!impl->window) {
    g_object_ref_sink(impl->browser);
    g_object_unref(impl->browser);
    return Fail(Error("Не удалось создать окно"));
  }
  gtk_window_set_title(GTK_WINDOW(impl->window), w.title.find('\0') == std::string::npos ? w.title.c_str() : "");
  gtk_window_set_default_size(GTK_WINDOW(impl->window), w.width ? static_cast<int>(w.width) : 640,
                              w.height ? static_cast<int>(w.height) : 480);
  if (w.center) gtk_window_set_position(GTK_WINDOW(impl->window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->browser));
  if (!o.windowClass.empty()) setWindowClass(impl->window, o.windowClass);

  GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
  webkit_web_view_set_background_color(impl->browser, &bg);

  Impl* raw = impl.get();
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(onDelete), raw);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(onDestroy), raw);
  g_signal_connect(impl->window, "event", G_CALLBACK(onAnyEvent), raw);
  g_signal_connect(impl->window, "key-press-event", G_CALLBACK(onKeyPress), raw);
  g_signal_connect(impl->window, "key-release-event", G_CALLBACK(onKeyRelease), raw);
  g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(onFocusIn), raw);
  g_signal_connect(impl->browser, "permission-request", G_CALLBACK(onPermission), raw);
  g_signal_connect(impl->browser, "context-menu", G_CALLBACK(onContextMenu), raw);
  g_signal_connect(impl->browser, "load-changed", G_CALLBACK(onLoadChanged), raw);
  g_signal_connect(impl->browser, "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), raw);
  g_signal_connect(impl->browser, "decide-policy", G_CALLBACK(onDecidePolicy), raw);
  g_signal_connect(impl->browser, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), raw);
  g_signal_connect(impl->browser, "notify::is-web-process-responsive", G_CALLBACK(onResponsiveChanged), raw);
  g_signal_connect(impl->browser, "notify::zoom-level", G_CALLBACK(onZoomChanged), raw);
  refuseDrops(impl->browser);

  std::unique_ptr<WebView> view(new WebView(std::move(impl)));
  WebView* self = view.get();
  view->Init(kExternalScript);
  view->AddMessageHandler("external", [raw, self](std::string text) { raw->onRpcMessage(text, self); });

  gtk_widget_show(GTK_WIDGET(raw->browser));
  if (!w.hidden) {
    gtk_widget_show(raw->window);
    gtk_widget_grab_focus(GTK_WIDGET(raw->browser));
  }
  return view;
}

WebView::~WebView() {
  {
    std::lock_guard lock(impl_->dispatch->mu);
    impl_->dispatch->alive = false;
    impl_->dispatch->queue.clear();
  }
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    if (impl_->browser) g_signal_handlers_disconnect_by_data(impl_->browser, impl_.get());
    gtk_widget_destroy(impl_->window);
    impl_->window = nullptr;
    impl_->browser = nullptr;
  }
  if (impl_->content) g_signal_handlers_disconnect_matched(impl_->content.get(), G_SIGNAL_MATCH_FUNC, 0, 0,
                                                            nullptr, reinterpret_cast<gpointer>(onScriptMessage), nullptr);
  impl_->schemeWorkers->waitIdle();
}

Status WebView::Bind(std::string name, Binding binding) {
  return AddBound(impl_->bindings, std::move(name), std::move(binding), [this](std::string_view s) { Init(s); });
}

void WebView::Destroy() {
  if (!impl_->window) return;
  // gtk_window_close ignores a window that was never realised, as a hidden one is.
  gtk_widget_realize(impl_->window);
  gtk_window_close(GTK_WINDOW(impl_->window));
}

void WebView::Dispatch(std::function<void()> fn) {
  auto& state = *impl_->dispatch;
  std::lock_guard lock(state.mu);
  if (!state.alive) return;
  state.queue.push_back(std::move(fn));
  if (state.scheduled) return;
  state.scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, drainQueue, new std::shared_ptr<DispatchState>(impl_->dispatch), freeQueueRef);
}

void WebView::Eval(std::string_view script) {
  if (!impl_->browser) return;
  webkit_web_view_evaluate_javascript(impl_->browser, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebView::Focus() {
  if (impl_->browser) gtk_widget_grab_focus(GTK_WIDGET(impl_->browser));
}

void WebView::Init(std::string_view script) {
  const std::string text(script);
  WebKitUserScript* s = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content.get(), s);
  webkit_user_script_unref(s);
}

void WebView::Navigate(std::string_view url) {
  if (impl_->browser) webkit_web_view_load_uri(impl_->browser, std::string(url).c_str());
}

void WebView::Run() {
  if (impl_->destroyed) return;
  impl_->running = true;
  gtk_main();
  impl_->running = false;
}

void WebView::SetHtml(std::string_view html) {
  if (impl_->browser) webkit_web_view_load_html(impl_->browser, std::string(html).c_str(), nullptr);
}

void WebView::SetSize(int width, int height, SizeHint hint) {
  if (!impl_->window) return;
  auto* window = GTK_WINDOW(impl_->window);
  gtk_window_set_resizable(window, hint == SizeHint::Fixed ? FALSE : TRUE);
  switch (hint) {
    case SizeHint::Min:
      impl_->minW = width;
      impl_->minH = height;
      impl_->applyGeometry();
      return;
    case SizeHint::Max:
      impl_->maxW = width;
      impl_->maxH = height;
      impl_->applyGeometry();
      return;
    case SizeHint::Fixed:
    case SizeHint::None:
      break;
  }
  if (width <= 0 || height <= 0) return;
  // A window that is not resizable keeps its size request; the default size applies before
  // it is first shown, resize after.
  if (hint == SizeHint::Fixed) gtk_widget_set_size_request(impl_->window, width, height);
  gtk_window_set_default_size(window, width, height);
  gtk_window_resize(window, width, height);
}

void WebView::SetTitle(std::string_view title) {
  if (!impl_->window) return;
  const std::string text = title.find('\0') == std::string_view::npos ? std::string(title) : std::string();
  gtk_window_set_title(GTK_WINDOW(impl_->window), text.c_str());
}

void WebView::Terminate() {
  if (impl_->running) gtk_main_quit();
}

void* WebView::Window() const { return impl_->window; }
void* WebView::Browser() const { return impl_->browser; }
bool WebView::Closed() const { return impl_->destroyed; }

platform::WindowHandle WebView::NativeId() const {
  if (!impl_->window) return 0;
  gtk_widget_realize(impl_->window);
  GdkWindow* gdk = gtk_widget_get_window(impl_->window);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return 0;
  return gdk_x11_window_get_xid(gdk);
}

void WebView::AddMessageHandler(const std::string& name, std::function<void(std::string)> handler) {
  const bool fresh = !impl_->messageHandlers.contains(name);
  impl_->messageHandlers[name] = std::move(handler);
  if (!fresh) return;
  webkit_user_content_manager_register_script_message_handler(impl_->content.get(), name.c_str());
  const std::string signal = "script-message-received::" + name;
  g_signal_connect_data(impl_->content.get(), signal.c_str(), G_CALLBACK(onScriptMessage),
                        new MessageTarget{impl_.get(), name}, freeMessageTarget, GConnectFlags{});
}

}  // namespace kestrova::webview
