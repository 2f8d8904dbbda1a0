#pragma once
// Helpers for window tests: spin the GTK loop until something happened, and run a script in a
// page for its result.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kestrova::test {

// Iterates the GTK loop until `done` holds; false when it did not within the bound.
inline bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!gtk_main_iteration_do(FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The script's value as JSON text, or none when it threw.
inline std::optional<std::string> EvalJs(void* browser, const std::string& script) {
  struct Out {
    bool done = false;
    std::optional<std::string> value;
  } out;
  webkit_web_view_evaluate_javascript(
      static_cast<WebKitWebView*>(browser), ("JSON.stringify(" + script + ")").c_str(), -1, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v) {
          if (jsc_value_is_string(v)) {
            gchar* s = jsc_value_to_string(v);
            o->value = s;
            g_free(s);
          } else {
            o->value = "undefined";
          }
          g_object_unref(v);
        }
        g_clear_error(&error);
        o->done = true;
      },
      &out);
  SpinUntil([&] { return out.done; });
  return out.value;
}

// Polls `script` until it gives something other than `undefined`/`null`.
inline std::optional<std::string> WaitJs(void* browser, const std::string& script,
                                         std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    auto v = EvalJs(browser, script);
    if (v && *v != "undefined" && *v != "null") return v;
    SpinUntil([] { return false; }, std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace kestrova::test
