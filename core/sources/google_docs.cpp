/*
 * Signs a person in to Google through the browser and turns a Docs API answer into Markdown.
 * `sign_in` runs the chain: the loopback listener gives the redirect address, a fresh state and
 * verifier go into the sign-in address, the browser's redirect brings the code, and `exchange`
 * trades it for the refresh token. `to_store` and `from_store` convert that token for keeping, and
 * `access_token` trades it for a short-lived one. `to_markdown` stands apart and works on parsed
 * JSON alone, passing one `picture` flag down through paragraphs and table cells. Calls share no
 * changing state.
 */
#include "sources/google_docs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/hosts.hpp"
#include "util/http_door.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace noxel_core::google_docs {

FormPost::~FormPost() = default;

std::string encode(std::string_view text) { return text::percent_encode(text); }

// Key and value are encoded before they are joined, so a "&" or "=" inside a code or secret cannot
// split a pair. After the first field the body holds at least its "=", so the emptiness test puts
// a "&" before each later field, even when the first was blank.
std::string form_body(const std::vector<FormField>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += encode(key);
    body.push_back('=');
    body += encode(value);
  }
  return body;
}

namespace {

using Json = nlohmann::json;

constexpr std::string_view kNotSetUp =
    "Google Docs is not set up on this computer. Add the OAuth client to google-oauth.json (see docs/GOOGLE.md)";
constexpr std::string_view kNoRandom = "this computer's random source could not be read";
// The words name the default `kSignInLimit` of 180,000 ms, so the two have to change together.
constexpr std::string_view kTimedOut =
    "Google sign-in timed out. Try again, and finish it in the browser within three minutes";
constexpr std::string_view kNotReadable = "the sign-in answer was not readable";
constexpr std::string_view kCancelled = "Google sign-in was cancelled";
constexpr std::string_view kStateMismatch = "the sign-in answer did not match this request, so it was not used";
constexpr std::string_view kNoCode = "the sign-in answer had no code";
// Google may leave out the refresh token for an app that already has access; once that access is
// removed, the next sign-in counts as a first one.
constexpr std::string_view kNoLastingSignIn =
    "Google gave no lasting sign-in. Remove Fernhive's access in your Google account and sign in again";
constexpr std::string_view kSignInEnded = "Your Google sign-in has ended. Connect Google Docs again in Settings";
constexpr std::string_view kSignedIn = "Signed in to Google Docs. You can close this tab and go back to Fernhive.";
constexpr std::string_view kDidNotFinish = "Google sign-in did not finish. Go back to Fernhive to try again.";
constexpr std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMaxRequestLine = 8192;
constexpr std::size_t kMaxParts = 5000;
constexpr std::size_t kPeersAtOnce = 16;

constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives standard base64 in the form that needs no escaping in an address. 32 bytes encode to 44
// characters ending in one "=", so 43 are left.
std::string base64url(std::string_view bytes) {
  std::string out = hash::base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Unpadded URL-safe base64 back to bytes; none for a character outside the alphabet, an
// impossible length, or leftover bits that are not zero (a text that another encoder could not
// have written).
std::optional<std::string> from_base64url(std::string_view text) {
  // Two or three characters beyond the groups of four carry one or two bytes, but a single one
  // holds six bits, too few for a byte. Empty text passes and gives empty bytes, not none.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const std::size_t v = kUrlSafe.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    // Older bits may shift out at the top of the accumulator: no more than the low 12 are still
    // unread here, and the mask below takes just one byte of them.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 0, 2 or 4 bits can be left over. "QQ" is 16 and 16: `acc` is 1040, the byte is 65 ("A") and
  // the low four bits are 0. "QR" gives the same byte with 1 left over, and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// The JSON of a token endpoint's answer; a body that is not JSON counts as null.
Json answer_json(std::string_view body) {
  // With null in place of an unreadable body, the callers need no branch of their own:
  // `string_member` finds nothing in it, and the status decides the failure sentence.
  auto parsed = json::parse(body);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

// The pointer leads into `v`, so it holds only while that value lives unchanged. Null stands both
// for a missing key and for a value that is no object, which lets lookups go on through JSON of an
// unexpected shape.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member of another type counts as missing, so a number or null is never converted to text.
const std::string* string_member(const Json& v, std::string_view key) {
  const Json* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::string token_endpoint() { return hosts::https(hosts::kGoogleToken) + "/token"; }

// The target of a request line: the text after "GET " up to the first blank.
std::string_view target_of(std::string_view line) {
  // The line must have been checked for "GET " first, as `is_redirect` and `code_from` do:
  // `substr` throws on a text shorter than four characters. Without a blank after the target, the
  // rest of the line is the target.
  std::string_view rest = line.substr(4);
  return rest.substr(0, rest.find(' '));
}

// The query of a target: after its first "?", empty when there is none.
std::string_view query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// Calls `each(key, value)` for every "&"-separated pair; `has_value` tells whether it had a "=".
template <typename F>
void for_each_pair(std::string_view query, F&& each) {
  for (;;) {
    // "a=1&b" gives ("a", "1", true) and then ("b", "", false). An empty query still makes one
    // call, with an empty key. Keys and values are passed on undecoded, since a decoded "&" or "="
    // would be taken for a separator.
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      each(pair, std::string_view(), false);
    } else {
      each(pair.substr(0, eq), pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// Whether a request line is the redirect of this sign-in: a GET whose first "state" pair carries
// the expected state.
bool is_redirect(std::string_view line, std::string_view state) {
  if (!line.starts_with("GET ")) return false;
  const std::string_view target = target_of(line);
  if (target.find('?') == std::string_view::npos) return false;
  std::optional<bool> matches;
  for_each_pair(query_of(target), [&](std::string_view key, std::string_view value, bool has_value) {
    // Once `matches` is set, later "state" pairs are passed over, so a wrong first state is not
    // made good by a right second one. A bare "state" without "=" does not count as the first.
    if (matches || !has_value || key != "state") return;
    matches = decode(value) == state;
  });
  return matches.value_or(false);
}

// The first line of a request from what a peer sent (at most 8,192 bytes): up to its first line
// feed, trailing white space removed.
std::string request_line_of(std::string_view sent) {
  // The line feed is kept in the cut and goes with the trim, together with a carriage return
  // before it. When no line feed came, everything sent is the line.
  if (const std::size_t lf = sent.find('\n'); lf != std::string_view::npos) sent = sent.substr(0, lf + 1);
  return std::string(text::trim_end(sent));
}

std::string page_answer(bool signed_in) {
  // Only one of two fixed sentences is put into the page, never text from the request, so nothing
  // here needs HTML escaping.
  const std::string page = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Fernhive</title><p style=\"font:16px "
      "-apple-system,sans-serif;margin:3em\">{}</p>",
      signed_in ? kSignedIn : kDidNotFinish);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

// Reads the part after "HEADING_" as a level from 1 to 6, the range Markdown has. "3" gives 3 and
// "9" gives 6; "", "0", "2x" and a number too large for 64 bits give 1.
std::size_t heading_level(std::string_view rest) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty() || n == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, 6));
}

// Gives the depth of a list item from 0 to 5, and 0 for a paragraph without a bullet or a level
// that is not a whole number.
std::size_t nesting_level(const Json& paragraph) {
  const Json* bullet = member(paragraph, "bullet");
  const Json* level = bullet != nullptr ? member(*bullet, "nestingLevel") : nullptr;
  if (level == nullptr || !level->is_number_integer()) return 0;
  // An unsigned value is limited in its own type, because one above the signed range would turn
  // negative in the conversion below and end up as 0.
  if (level->is_number_unsigned()) return static_cast<std::size_t>(std::min<std::uint64_t>(level->get<std::uint64_t>(), 5));
  const std::int64_t v = level->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(v, 5));
}

// The Markdown of one paragraph element, or "" when its text is blank.
std::string paragraph_markdown(const Json& paragraph, bool& picture) {
  // The text is read before the blank check so that a paragraph holding just a picture still sets
  // `picture`, although it adds no Markdown.
  const std::string words = text_of(paragraph, picture);
  if (text::trim(words).empty()) return {};
  const bool bullet = member(paragraph, "bullet") != nullptr;
  std::string style;
  if (const Json* ps = member(paragraph, "paragraphStyle"))
    if (const std::string* named = string_member(*ps, "namedStyleType")) style = *named;
  std::string line;
  // The style goes before the bullet, so a heading inside a list becomes a heading line. The
  // offset 8 is the length of "HEADING_".
  if (style.starts_with("HEADING_")) {
    line = std::string(heading_level(std::string_view(style).substr(8)), '#') + " " + words;
  } else if (style == "TITLE") {
    line = "# " + words;
  } else if (bullet) {
    // Two blanks for each level: level 2 is written as four blanks and "- ".
    line = std::string(nesting_level(paragraph) * 2, ' ') + "- " + words;
  } else {
    line = words;
  }
  // List items end in one line feed so that neighbours stay in one tight list; everything else
  // needs the blank line, or Markdown would join two paragraphs into one.
  line += bullet ? "\n" : "\n\n";
  return line;
}

// The text of one table cell: its paragraphs joined with a blank, every "|" escaped.
std::string cell_text(const Json& cell, bool& picture) {
  std::string out;
  bool first = true;
  if (const Json* content = member(cell, "content"); content != nullptr && content->is_array()) {
    for (const auto& element : *content) {
      const Json* paragraph = member(element, "paragraph");
      if (paragraph == nullptr) continue;
      // The flag, not the length of `out`, marks the first paragraph, so an empty paragraph still
      // adds its blank. Content other than paragraphs, such as a table within the cell, is passed
      // over.
      if (!first) out.push_back(' ');
      first = false;
      out += text_of(*paragraph, picture);
    }
  }
  std::string escaped;
  for (char c : out) {
    // A bare "|" would end the cell and shift the columns after it.
    if (c == '|') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string table_markdown(const Json& table, bool& picture) {
  const Json* rows = member(table, "tableRows");
  // Besides a wrong shape, this turns away an empty row list, which `cells[0]` below relies on.
  if (rows == nullptr || !rows->is_array() || rows->empty()) return {};
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : *rows) {
    std::vector<std::string> texts;
    if (const Json* list = member(row, "tableCells"); list != nullptr && list->is_array())
      for (const auto& cell : *list) texts.push_back(cell_text(cell, picture));
    cells.push_back(std::move(texts));
  }
  auto joined = [](const std::vector<std::string>& row) {
    std::string s;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) s += " | ";
      s += row[i];
    }
    return s;
  };
  // The first row becomes the header, which Markdown tables need, with one " --- |" for each of
  // its cells: rows (a, b) and (c, d) give "| a | b |", "| --- | --- |" and "| c | d |". The line
  // feed in front leaves a blank line even after a list item, which ends in just one.
  std::string out = "\n| " + joined(cells[0]) + " |\n|";
  for (std::size_t i = 0; i < cells[0].size(); ++i) out += " --- |";
  out += "\n";
  for (std::size_t r = 1; r < cells.size(); ++r) out += "| " + joined(cells[r]) + " |\n";
  out += "\n";
  return out;
}

}  // namespace

// ---- The OAuth client ----

Result<Client> load_client(const std::filesystem::path& app_data) {
  json::FileOptions options;
  options.refuse_duplicates = true;
  options.name = kClientFile;
  auto value = TRY(json::read_file(app_data / kClientFile, fileio::kSettingsBytes, options));
  if (!value) return fail(std::string(kNotSetUp));
  Client client;
  json::RecordOptions record;
  record.positional = false;
  auto read = json::read_record(*value, "struct GoogleClient",
                                {{"client_id", false, json::into(client.id, json::read_string)},
                                 {"client_secret", false, json::into(client.secret, json::read_string)}},
                                record);
  if (!read) return fail(json::content_failure(app_data / kClientFile, options, read.error()));
  // Blank values give the same sentence as a missing file. The trim serves the check alone; the
  // values are returned as they were read.
  if (text::trim(client.id).empty() || text::trim(client.secret).empty()) return fail(std::string(kNotSetUp));
  return client;
}

// ---- Sign-in ----

Result<std::string> token_from(const Result<std::string>& bytes) {
  // A short read fails like a failed one, so a token with fewer random bits is never made. The 32
  // bytes give 43 characters, the shortest verifier PKCE allows.
  if (!bytes || bytes->size() != kTokenBytes) return fail(std::string(kNoRandom));
  return base64url(*bytes);
}

Result<std::string> random_token() { return token_from(random::random_bytes(kTokenBytes)); }

std::string code_challenge(std::string_view verifier) {
  // The raw 32 digest bytes are encoded, not their hexadecimal text; Google makes the same
  // calculation on the verifier in `exchange` and compares.
  const hash::Digest digest = hash::sha256(verifier);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string auth_url(std::string_view client_id, std::string_view redirect, std::string_view state,
                     std::string_view verifier) {
  const std::string scope = hosts::https(hosts::kGoogleScopes) + "/auth/documents.readonly";
  // Just the challenge goes into the address; the verifier stays in this process until `exchange`.
  // `access_type=offline` asks for a refresh token and `prompt=consent` for a new consent, so that
  // a repeated sign-in gets one too. The challenge needs no encoding, as its alphabet is already
  // URL-safe.
  return fmt::format(
      "{}/o/oauth2/v2/auth?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256&access_type=offline&prompt=consent",
      hosts::https(hosts::kGoogleSignIn), encode(client_id), encode(redirect), encode(scope), encode(state),
      code_challenge(verifier));
}

std::string Loopback::redirect() const { return fmt::format("http://127.0.0.1:{}", port); }

Result<Loopback> listen_loopback() {
  // Port 0 lets the system choose a free one, so the redirect address is known only after this
  // call.
  auto bound = http_door::listen_loopback(0, 8);
  if (!bound) return fail(oserror::text(bound.error()));
  Loopback out;
  out.listener = std::move(bound->fd);
  out.port = bound->port;
  return out;
}

Result<std::string> wait_for_code(fd::Fd listener, std::string_view state, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds per_connection) {
  // Taken before any set-up, so the set-up counts against the limit as well.
  const auto deadline = http_door::Clock::now() + limit;
  // On a non-blocking listener an accept returns at once when no peer is waiting, so it cannot
  // hold the wait past its deadline.
  TRY_VOID(fd::set_blocking(listener.get(), false));
  // The loopback door reads the connections side by side: a request line ends at its first line
  // feed, at 8,192 bytes, at the peer's end or when `per_connection` has passed, and what came of
  // it is the line.
  http_door::Limits limits;
  limits.head_bytes = kMaxRequestLine;
  limits.body_bytes = 0;
  limits.seats = kPeersAtOnce;
  limits.workers = 0;
  limits.head_time = per_connection;
  http_door::Rules rules;
  // The head counts as complete after its first line feed, with that byte included, so a browser's
  // header lines are not waited for. None means that more has to come.
  rules.head_end = [](std::string_view sent) -> std::optional<std::size_t> {
    const std::size_t lf = sent.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    return lf + 1;
  };
  // Empty until the redirect has come. It is declared before the door, so it outlives the `judge`
  // that writes to it by reference.
  std::optional<Result<std::string>> result;
  auto judge = [&](const http_door::Arrival& arrival) {
    // Any request but this sign-in's redirect gets the 404.
    const std::string line = request_line_of(arrival.bytes);
    if (is_redirect(line, state)) {
      // A redirect without a usable code is a result too: a refusal in the browser ends the wait
      // with its reason, not with the time-out, and the page shown says that the sign-in did not
      // finish.
      result = code_from(line, state);
      return http_door::Verdict::answering({page_answer(result->has_value()), nullptr, true}, true);
    }
    return http_door::Verdict::answering({std::string(kNotFoundAnswer), nullptr, true});
  };
  auto door = TRY(http_door::Door::open(std::move(listener), limits, std::move(rules), judge));
  const http_door::RunEnd end = door->run(deadline);
  // The result comes first, so a code already received is kept however the door's run ended.
  if (result) return *result;
  if (end.why == http_door::RunEnd::Why::Failed) return fail(oserror::text(end.error));
  return fail(std::string(kTimedOut));
}

Result<std::string> code_from(std::string_view request_line, std::string_view state) {
  if (request_line.size() < 4 || !request_line.starts_with("GET ")) return fail(std::string(kNotReadable));
  std::optional<std::string> seen_state, seen_error, seen_code;
  // "GET /?state=abc&code=4%2Fxy HTTP/1.1" gives the state "abc" and the code "4/xy". When a key
  // is repeated, its last value is the one kept.
  for_each_pair(query_of(target_of(request_line)), [&](std::string_view key, std::string_view value, bool) {
    if (key == "state") seen_state = decode(value);
    if (key == "error") seen_error = decode(value);
    if (key == "code") seen_code = decode(value);
  });
  // An error is reported before the state and the code are looked at, since a refused sign-in
  // carries no code and would otherwise get the vaguer sentence about a missing one.
  if (seen_error) {
    if (*seen_error == "access_denied") return fail(std::string(kCancelled));
    return fail(fmt::format("Google sign-in did not finish ({})", *seen_error));
  }
  if (!seen_state || *seen_state != state) return fail(std::string(kStateMismatch));
  if (!seen_code || seen_code->empty()) return fail(std::string(kNoCode));
  return *seen_code;
}

Result<std::string> exchange(const FormPost& post, const Client& client, std::string_view code,
                             std::string_view verifier, std::string_view redirect) {
  // The redirect has to be the very text that went into the sign-in address, and the verifier the
  // one behind its challenge, or Google refuses the code.
  const FormAnswer answer = TRY(post.post_form(token_endpoint(), {{"grant_type", "authorization_code"},
                                                                  {"code", std::string(code)},
                                                                  {"code_verifier", std::string(verifier)},
                                                                  {"redirect_uri", std::string(redirect)},
                                                                  {"client_id", client.id},
                                                                  {"client_secret", client.secret}}));
  const Json body = answer_json(answer.body);
  if (answer.status == 200) {
    // Success needs the refresh token; an answer with only an access token would work for a short
    // time and leave nothing to store, so it is a failure.
    if (const std::string* refresh = string_member(body, "refresh_token")) return *refresh;
    return fail(std::string(kNoLastingSignIn));
  }
  const std::string* error = string_member(body, "error");
  return fail(fmt::format("Google did not accept the sign-in ({})", error != nullptr ? *error : "no reason given"));
}

Result<std::string> sign_in(const FormPost& post, const Client& client,
                            const std::function<Result<void>(const std::string& url)>& open_browser,
                            std::chrono::milliseconds limit) {
  // Listening comes first: the port is part of the redirect address, and the browser may come back
  // as soon as the page is open. The state and verifier are made anew for each call, so a late
  // redirect of an earlier sign-in does not match.
  Loopback loopback = TRY(listen_loopback());
  const std::string state = TRY(random_token());
  const std::string verifier = TRY(random_token());
  const std::string redirect = loopback.redirect();
  TRY_VOID(open_browser(auth_url(client.id, redirect, state, verifier)));
  const std::string code = TRY(wait_for_code(std::move(loopback.listener), state, limit));
  return exchange(post, client, code, verifier, redirect);
}

// ---- The stored sign-in and reading ----

std::string to_store(std::string_view refresh_token) { return base64url(refresh_token); }

std::optional<std::string> from_store(std::string_view stored) {
  auto bytes = from_base64url(stored);
  // Text that decodes but is not UTF-8 gives none as well, so the caller sees every unreadable
  // entry the same way.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

Result<std::string> access_token(const FormPost& post, const Client& client, std::string_view refresh_token) {
  const FormAnswer answer = TRY(post.post_form(token_endpoint(), {{"grant_type", "refresh_token"},
                                                                  {"refresh_token", std::string(refresh_token)},
                                                                  {"client_id", client.id},
                                                                  {"client_secret", client.secret}}));
  const Json body = answer_json(answer.body);
  // An answer of 200 without a token is not a success: it falls through to the last sentence,
  // which then names status 200.
  if (answer.status == 200)
    if (const std::string* token = string_member(body, "access_token")) return *token;
  // `invalid_grant` means that the refresh token itself no longer works, so only a new sign-in
  // helps. Other failures, such as a 500, may pass, and get a sentence that does not ask the
  // person to connect again.
  if (answer.status == 400 || answer.status == 401)
    if (const std::string* error = string_member(body, "error"); error != nullptr && *error == "invalid_grant")
      return fail(std::string(kSignInEnded));
  return fail(fmt::format("Google sign-in could not be renewed (status {})", answer.status));
}

std::optional<std::string> doc_id(std::string_view link) {
  std::string_view rest = text::trim(link);
  const std::string prefix = hosts::https(hosts::kGoogleDocs) + "/document/";
  // The comparison is exact, so another scheme, another host or upper-case letters in the host
  // give none. The two extra characters leave room for "d/" or "u/".
  if (!rest.starts_with(prefix) || rest.size() < prefix.size() + 2) return std::nullopt;
  rest.remove_prefix(prefix.size());
  if (rest.starts_with("u/")) {
    // Links opened under one of several accounts have an account part: "u/0/d/ID/edit" becomes
    // "d/ID/edit" here. What stands between the slashes is not checked.
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash + 1);
    if (rest.size() < 2) return std::nullopt;
  }
  if (!rest.starts_with("d/")) return std::nullopt;
  rest.remove_prefix(2);
  // The id ends at the first "/", "?" or "#", or at the end of the link, so "ID/edit#top" gives
  // "ID".
  const std::string_view id = rest.substr(0, rest.find_first_of("/?#"));
  // With the length limits and the alphabet check below, the id returned has no character that
  // needs escaping in an address.
  if (id.size() < 20 || id.size() > 100) return std::nullopt;
  const bool allowed = std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!allowed) return std::nullopt;
  return std::string(id);
}

// "one", a vertical tab, "two" and a line feed come out as two lines without a line end. The end
// is dropped because callers add their own: `paragraph_markdown` one or two line feeds,
// `cell_text` a blank.
std::string text_of(const Json& paragraph, bool& picture) {
  std::string out;
  if (const Json* elements = member(paragraph, "elements"); elements != nullptr && elements->is_array()) {
    for (const auto& element : *elements) {
      const Json* run = member(element, "textRun");
      const std::string* content = run != nullptr ? string_member(*run, "content") : nullptr;
      if (content != nullptr) {
        // The service writes a line break inside a paragraph as a vertical tab, its own mark for
        // one (no one can type that character into a document): the text gets a line feed.
        for (const char c : *content) out += c == '\v' ? '\n' : c;
      } else if (member(element, "inlineObjectElement") != nullptr) {
        // The flag is set here and never cleared, so one variable can gather the answer over a
        // whole document.
        picture = true;
      }
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Missing or misshapen parts are passed over, so an answer without a body still gives a title and
// a text of one line feed.
Markdown to_markdown(const Json& document) {
  Markdown out;
  const std::string* title = string_member(document, "title");
  out.title = title != nullptr ? *title : "Google Doc";

  const Json* body = member(document, "body");
  const Json* content = body != nullptr ? member(*body, "content") : nullptr;
  std::string collected;
  bool picture = false;
  if (content != nullptr && content->is_array()) {
    std::size_t handled = 0;
    for (const auto& element : *content) {
      // Elements of every kind count, also those that give no text. The test comes before the
      // count, so a document of exactly 5,000 parts is read whole without a note, and the note
      // appears at the 5,001st.
      if (handled == kMaxParts) {
        out.notes.push_back(fmt::format("Only the first {} parts of the document were read.", kMaxParts));
        break;
      }
      ++handled;
      if (const Json* paragraph = member(element, "paragraph")) {
        collected += paragraph_markdown(*paragraph, picture);
      } else if (const Json* table = member(element, "table")) {
        collected += table_markdown(*table, picture);
      }
    }
  }
  if (picture) out.notes.emplace_back("Pictures and drawings in the document were left out.");
  // Paragraphs and tables end in blank lines; trimming them all and adding one line feed gives the
  // same ending whichever came last.
  out.text = std::string(text::trim_end(collected));
  out.text.push_back('\n');
  return out;
}

// The UTF-8 repair has to come after the decoding, because escapes such as "%FF" turn into invalid
// bytes only then.
std::string decode(std::string_view escaped) { return text::valid_utf8(text::form_decode(escaped)); }

}  // namespace noxel_core::google_docs
