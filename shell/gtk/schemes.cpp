/*
 * Answers two URI schemes for the web view: "app" serves the page's assets and "ipc" takes its
 * commands. PageSchemes::install registers both handlers with the PageSchemes as their shared
 * state. A command must pass checks on its view, page, origin, method and key before it goes to
 * the gateway as a GatewayRequest. The answer comes back through gtk_post, which finishes the
 * request on the GTK thread. For a call to pass, page_key must match the key that keyed_bridge
 * wrote into the page's script.
 */
#include "shell/gtk/schemes.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/main_loop.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace noxel_app {

namespace {

namespace json = noxel_core::json;

// Both 403 answers use this text, so the reply does not tell which check failed.
constexpr std::string_view kForeignCaller = "Commands are taken only from the Fernhive window";
// Where the bridge script holds the key of the window's own top frame.
constexpr std::string_view kWindowKeyMark = "__FERNHIVE_WINDOW_KEY__";
// Must stay in lower case: serve_ipc compares it with lowered header names to keep the key out of
// the command's headers.
constexpr std::string_view kKeyHeader = "x-fernhive-token";
constexpr std::string_view kIpcRoot = "ipc://localhost/";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one complete answer and leaves the caller's reference to the request alone. An empty
// content type means no such header, as in the 204 answer.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                    const Headers& headers) {
  const gsize size = body.size();
  // The body moves to the heap because WebKit reads the stream after this function returns. The
  // GBytes owns the string and deletes it with its last reference, so the bytes are not copied.
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  // The headers given here are all the answer has: the content type goes among them too.
  SoupMessageHeaders* answer_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) soup_message_headers_append(answer_headers, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(answer_headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, answer_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Quotes the sentence as a JSON string, so that error bodies parse as JSON too. Invalid UTF-8 is
// replaced instead of making dump throw.
std::string json_text(std::string_view sentence) {
  return json::Value(std::string(sentence)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// Reads to the end of the stream and releases it on both ways out, so the caller must hand over
// its reference. A null stream is an empty body, while a read error gives nullopt and drops what
// was read so far.
std::optional<std::string> read_all(GInputStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  char chunk[64 * 1024];
  for (;;) {
    GError* error = nullptr;
    gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (got < 0) {
      g_clear_error(&error);
      g_object_unref(stream);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  g_object_unref(stream);
  return out;
}

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* schemes = static_cast<PageSchemes*>(data);
  std::optional<assets::Response> served;
  if (is_page_uri(webkit_uri_scheme_request_get_uri(request))) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    try {
      // WebKit's C code calls this handler, so an exception must not leave it. One thrown here
      // ends as the same "not found" error as a missing page.
      served = assets::serve(*schemes->table, schemes->policy, path != nullptr ? path : "/");
    } catch (const std::exception&) {
      served.reset();
    }
  }
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "There is no such page in Fernhive");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Headers headers;
  if (served->policy) headers.emplace_back("Content-Security-Policy", *served->policy);
  finish_request(request, 200, served->content_type, std::move(served->body), headers);
}

// The order of checks matters: the caller first, then the method, then the key, and only then are
// the command's name and body read. Each refusal finishes the request and returns, so the gateway
// sees only calls that passed them all.
void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* schemes = static_cast<PageSchemes*>(data);
  // The page and the commands have different origins, so without these headers its script could
  // read neither the answer nor the events count. Refusals carry them too.
  Headers headers{{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                  {"Access-Control-Expose-Headers", std::string(kEventsHeader)}};
  WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
  SoupMessageHeaders* given = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = given != nullptr ? soup_message_headers_get_one(given, "Origin") : nullptr;
  // The null test comes first because the view's URI is read after it. A missing Origin header is
  // accepted, but one that is present must equal the page's origin.
  if (from == nullptr || from != schemes->view || !is_page_uri(webkit_web_view_get_uri(from)) ||
      (origin != nullptr && std::string_view(origin) != kPageOrigin)) {
    finish_request(request, 403, "application/json", json_text(kForeignCaller), headers);
    return;
  }
  const char* method_text = webkit_uri_scheme_request_get_http_method(request);
  std::string_view method = method_text != nullptr ? method_text : "GET";
  // A preflight is answered before the key check because browsers send it without the custom
  // headers it asks about. The key header must be listed here for the real POST to follow.
  if (method == "OPTIONS") {
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", fmt::format("content-type, name, {}", kKeyHeader));
    finish_request(request, 204, "", "", headers);
    return;
  }
  if (method != "POST") {
    finish_request(request, 405, "application/json", json_text("Commands are sent with POST"), headers);
    return;
  }
  const char* key_given = given != nullptr ? soup_message_headers_get_one(given, std::string(kKeyHeader).c_str()) : nullptr;
  // While page_key is empty no command is accepted, whatever key the request carries.
  if (schemes->page_key.empty() || key_given == nullptr ||
      !noxel_core::hash::same_secret(key_given, schemes->page_key)) {
    finish_request(request, 403, "application/json", json_text(kForeignCaller), headers);
    return;
  }
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> key;
  if (uri.starts_with(kIpcRoot)) {
    std::string_view rest = uri.substr(kIpcRoot.size());
    key = noxel_core::app::percent_decode(rest.substr(0, rest.find_first_of("?#")));
  }
  if (!key || key->empty()) {
    finish_request(request, 400, "application/json", json_text("The command name could not be read"), headers);
    return;
  }
  auto body = read_all(webkit_uri_scheme_request_get_http_body(request));
  if (!body) {
    finish_request(request, 400, "application/json", json_text("The command's body could not be read"), headers);
    return;
  }
  GatewayRequest call;
  call.key = std::move(*key);
  call.body = std::move(*body);
  if (given != nullptr) {
    soup_message_headers_foreach(
        given,
        [](const char* name, const char* value, gpointer out) {
          std::string lower(name);
          for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
          // The key stays here: no command sees it.
          if (lower != kKeyHeader) static_cast<Headers*>(out)->emplace_back(std::move(lower), value);
        },
        &call.headers);
  }
  call.window = "main";
  call.origin = acl::Origin::Local;
  call.route = schemes->channels->route();
  // The answer may come after this function has returned, so the request is kept alive until then.
  // This one reference pairs with the one unref after finish_request.
  g_object_ref(request);
  schemes->gateway->handle(std::move(call), [request, headers](GatewayAnswer answer) mutable {
    // Takes the answer to the GTK thread, whichever thread the gateway answers on. The headers and
    // body are moved along, so the callback is good for one answer.
    gtk_post([request, headers = std::move(headers), answer = std::move(answer)]() mutable {
      headers.emplace_back(kEventsHeader, std::to_string(answer.events));
      finish_request(request, answer.status, "application/json", std::move(answer.body), headers);
      g_object_unref(request);
    });
  });
}

}  // namespace

// The origin must be followed by a slash or by nothing. A bare prefix test would also accept a
// longer host or a port that merely begins with the same text.
bool is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  if (!text.starts_with(kPageOrigin)) return false;
  text.remove_prefix(kPageOrigin.size());
  return text.empty() || text.front() == '/';
}

// Fills in the first mark only. A script without the mark comes back unchanged, and its page then
// has no key to send.
std::string keyed_bridge(std::string_view key) {
  std::string bridge(bridge_script());
  if (const std::size_t mark = bridge.find(kWindowKeyMark); mark != std::string::npos) {
    bridge.replace(mark, kWindowKeyMark.size(), key);
  }
  return bridge;
}

void PageSchemes::install(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // The context gets a plain pointer and no destroy function, so this object must stay at its
  // address for as long as the context can call the handlers.
  webkit_web_context_register_uri_scheme(context, "app", &serve_app, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", &serve_ipc, this, nullptr);
}

}  // namespace noxel_app
