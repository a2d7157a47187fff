// Drives a WebKit view from the GTK thread for the window's tests and benchmark: turns the main
// loop until a condition holds, and runs script in the page, waiting for what it returns.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace noxel_window_driver {

// How long any one wait on the window or its page may last before it counts as failed. A wait
// ends as soon as its event comes; the limit only tells a hang from a slow start, and a loaded
// machine can take minutes to start WebKit's processes and draw the first page.
inline constexpr double kPatienceSeconds = 300;

// Turns the default main loop until `done` holds; false when `seconds` passed first.
inline bool pump_until(const std::function<bool()>& done, double seconds = kPatienceSeconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `body` as an async function in the view's page and gives its result as text ("error: ..."
// when it throws); none when it did not end within `seconds`.
inline std::optional<std::string> run_in_page(WebKitWebView* view, const std::string& body,
                                              double seconds = kPatienceSeconds) {
  struct Outcome {
    bool done = false;
    std::string text;
  };
  auto* outcome = new Outcome();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          out->text = std::string("error: ") + (error != nullptr ? error->message : "unknown");
          g_clear_error(&error);
        } else {
          char* text = jsc_value_to_string(value);
          out->text = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      outcome);
  if (!pump_until([&] { return outcome->done; }, seconds)) return std::nullopt;  // the outcome stays for the late answer
  std::string text = std::move(outcome->text);
  delete outcome;
  return text;
}

}  // namespace noxel_window_driver
