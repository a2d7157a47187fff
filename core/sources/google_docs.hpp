// Google Docs: signing in to Google and reading a document as Markdown.
//
// The sign-in is the OAuth authorization-code flow with PKCE in the person's browser: a listener on
// 127.0.0.1 (a port the system picks) waits once for the browser's redirect, the code is traded
// for a refresh token, and only that token is kept, in the keyring under "google-docs" (as
// `to_store` writes it). Each read trades it for a short-lived access token, fetches the document
// from the Docs API as JSON and turns it into Markdown.
//
// The OAuth client (identifier and secret) belongs to the installation: it is read from
// google-oauth.json in the app data folder (see docs/GOOGLE.md) and never logged.
//
// Token requests go through `FormPost`, which the host-limited HTTPS client implements; the
// module itself opens only the loopback listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::google_docs {

// One (key, value) pair of a form body.
using FormField = std::pair<std::string, std::string>;

// The answer to a form POST, whatever its status.
struct FormAnswer {
  std::uint16_t status = 0;
  std::string body;
};

class FormPost {
 public:
  virtual ~FormPost();
  // Sends one POST to `url` with the fields as an "application/x-www-form-urlencoded" body (see
  // `form_body`). Any status is an answer; only a failure to send or to read the answer is an
  // error sentence. Const, and safe to call from several threads when the object allows it.
  virtual Result<FormAnswer> post_form(std::string_view url, const std::vector<FormField>& fields) const = 0;
};

// The text percent-encoded for a form body: ASCII letters, digits, '-', '.', '_' and '~' stay;
// every other byte of the UTF-8 text becomes '%' and two upper-case hexadecimal digits.
std::string encode(std::string_view text);

// The body of a form POST: "key=value" for each field, both encoded, joined with '&' in order.
std::string form_body(const std::vector<FormField>& fields);

// ---- The OAuth client ----

// The installation's OAuth client registration.
struct Client {
  std::string id;
  std::string secret;
};

// The file in the app data folder that holds the client: {"client_id": ..., "client_secret": ...}.
inline constexpr std::string_view kClientFile = "google-oauth.json";

// The client of `app_data`/google-oauth.json. A missing file or an empty value gives "Google Docs is
// not set up on this computer. Add the OAuth client to google-oauth.json (see docs/GOOGLE.md)"; a
// file that cannot be read gives the reader's sentence, named after the file.
Result<Client> load_client(const std::filesystem::path& app_data);

// ---- Sign-in ----

// 32 random bytes as unpadded URL-safe base64 (43 characters): the sign-in's state and the PKCE
// code verifier. Fails with "this computer's random source could not be read".
Result<std::string> random_token();
// The token of `bytes` as read from the random source: the failure sentence when the read failed
// or did not give 32 bytes.
Result<std::string> token_from(const Result<std::string>& bytes);

// The PKCE code challenge: unpadded URL-safe base64 of the verifier's SHA-256 (method S256).
std::string code_challenge(std::string_view verifier);

// The sign-in address to open in the browser.
std::string auth_url(std::string_view client_id, std::string_view redirect, std::string_view state,
                     std::string_view verifier);

// The one-shot listener of a sign-in, bound to 127.0.0.1 on a port the system picks.
struct Loopback {
  fd::Fd listener;
  std::uint16_t port = 0;
  // "http://127.0.0.1:{port}", the redirect address given to Google.
  std::string redirect() const;
};
Result<Loopback> listen_loopback();

// The sign-in's time limit in the browser.
inline constexpr std::chrono::milliseconds kSignInLimit{180'000};
// How long one connection to the listener may take to send its request line.
inline constexpr std::chrono::milliseconds kConnectionLimit{5'000};

// Waits on `listener` for the browser's redirect carrying `state`, and never longer than `limit`,
// whatever other local programs do. Connections are read side by side by the loopback door
// (util/http_door: at most 16 of each class at once, where one more pushes out a connection of its
// own class: one that has sent nothing, or one whose request line has begun), each within
// `per_connection` and never past the limit, so a slow or silent peer neither stretches the wait
// nor holds up the redirect behind it. A request line is what came up to its first line feed, its
// first 8,192 bytes, the peer's end or `per_connection`, whichever is first. Every other request
// (a favicon, a probe, another sign-in's redirect, nothing at all) is answered 404 and the wait
// goes on; the redirect is answered with a small page, and gives the code or the reason the
// sign-in did not finish. The wait owns the listener and closes it when it ends.
Result<std::string> wait_for_code(fd::Fd listener, std::string_view state, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds per_connection = kConnectionLimit);

// The code of a redirect's request line ("GET /?state=...&code=... HTTP/1.1"), or why there is none.
Result<std::string> code_from(std::string_view request_line, std::string_view state);

// Trades the code for tokens at Google's token endpoint; gives the refresh token.
Result<std::string> exchange(const FormPost& post, const Client& client, std::string_view code,
                             std::string_view verifier, std::string_view redirect);

// The whole sign-in: listens, makes the state and verifier, has `open_browser` open the sign-in
// address, waits for the code within `limit` and exchanges it; gives the refresh token. Nothing is
// kept when a step fails.
Result<std::string> sign_in(const FormPost& post, const Client& client,
                            const std::function<Result<void>(const std::string& url)>& open_browser,
                            std::chrono::milliseconds limit = kSignInLimit);

// ---- The stored sign-in and reading ----

// The keyring text of a refresh token: its bytes in unpadded URL-safe base64.
std::string to_store(std::string_view refresh_token);
// The refresh token back, or none when the text is not unpadded URL-safe base64 of UTF-8 text.
std::optional<std::string> from_store(std::string_view stored);

// A fresh access token for the refresh token.
Result<std::string> access_token(const FormPost& post, const Client& client, std::string_view refresh_token);

// The document id of a Google Docs document link, or none.
std::optional<std::string> doc_id(std::string_view link);

// A document read into Markdown.
struct Markdown {
  std::string title;               // the document's title, or "Google Doc"
  std::string text;                // ends in exactly one line feed
  std::vector<std::string> notes;  // what was left out, for the person
};

// The Docs API document as Markdown: headings, bullets, paragraphs and tables; at most 5,000 parts
// of the body. Never fails: anything of another shape gives less.
Markdown to_markdown(const nlohmann::json& document);

// The text of one paragraph: its text runs joined, a line break inside it (the service's vertical
// tab) as a line feed, trailing line feeds removed. Sets `picture` when an element holds an inline
// object (a picture or drawing) instead of text.
std::string text_of(const nlohmann::json& paragraph, bool& picture);

// The text percent-decoded ("+" is a blank; a "%" without two hexadecimal digits stays), with
// invalid UTF-8 replaced. Never fails.
std::string decode(std::string_view text);

}  // namespace noxel_core::google_docs
