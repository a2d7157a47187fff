/*
 * Carries one write to GitHub or Notion as a chain of HTTPS requests and reports it as written,
 * rejected or transient. send() picks the service; each path checks the addresses it was given,
 * then reads the key, and only then makes a request. The GitHub requests build on each other: the
 * repository names its default branch, that branch gives a commit, the commit starts the new
 * branch, and the files go onto it one at a time. A status that a step does not handle itself goes
 * to answer(), which decides the kind of failure.
 */
#include "outbound/remote.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "outbound/notion.hpp"
#include "util/hash.hpp"
#include "util/hosts.hpp"
#include "util/text.hpp"

namespace noxel_core::writes {

namespace {

const std::string kGithubApi = hosts::https(hosts::kGitHubApi);
constexpr std::string_view kGithubWeb = "https://github.com";
const std::string kNotionApi = hosts::https(hosts::kNotionApi);
constexpr std::string_view kNotionWeb = "https://www.notion.so";

// Every sentence of this module.
namespace say {
std::string no_key(std::string_view name) {
  return fmt::format("no key: add the {} item to the keyring (see docs/KEYS.md)", name);
}
constexpr const char* no_default_branch = "GitHub did not name the default branch";
constexpr const char* no_commit = "GitHub did not give the commit to branch from";
constexpr const char* no_commits_yet = "The repository has no commits yet. Add a README on GitHub first, then try again";
std::string repo_not_found(std::string_view repo) {
  return fmt::format("The repository {} was not found or the key cannot see it", repo);
}
std::string branch_exists(std::string_view branch, std::string_view repo) {
  return fmt::format("The branch {} already exists in {}. Propose again with another branch name", branch, repo);
}
std::string partly_written(std::size_t done, std::size_t all, std::string_view branch, std::string_view why) {
  return fmt::format("Only {} of {} files were written to {}: {}", done, all, branch, why);
}
std::string commit_message(std::string_view path) { return fmt::format("Add {} (written by NOXEL)", path); }
constexpr const char* notion_not_found =
    "Notion cannot see that page. Share it with the integration: open the page in Notion, choose Connections, and "
    "add it";
std::string key_refused(std::string_view service, std::uint16_t status) {
  return fmt::format("the {} key was refused (status {}). Check the keyring item and what it is allowed to do", service,
                     status);
}
std::string rate_limited(std::string_view service) { return fmt::format("{} rate limit reached (status 429)", service); }
std::string unavailable(std::string_view service, std::uint16_t status) {
  return fmt::format("{} is unavailable (status {})", service, status);
}
std::string refused(std::string_view service, std::uint16_t status, std::string_view message) {
  return fmt::format("{} refused the request (status {}): {}", service, status, message);
}
std::string answered(std::string_view service, std::uint16_t status) {
  return fmt::format("{} answered status {}", service, status);
}
// The closing words hold only while callers check for dots before their first POST, so a new check
// after that point would need another sentence.
std::string dot_segment(std::string_view part) {
  return fmt::format("{} holds a . or .. part, which no request address may carry. Nothing was written",
                     text::debug_quote(part));
}
}  // namespace say

// Whether a '/'-separated path has a "." or ".." segment. The HTTP client folds such segments
// into their neighbours (/repos/o/../../x becomes /x), so they never reach an address.
bool has_dot_segment(std::string_view path) {
  // Each turn looks at the part between two slashes: "docs/../x" gives "docs", then "..", and
  // stops with true, while "a/..b" passes because a part must match whole. An empty path or a
  // trailing slash gives an empty part, which is allowed.
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

SendOutcome rejected(std::string reason) { return SendOutcome{SendOutcome::Rejected{std::move(reason)}}; }
SendOutcome transient(std::string reason) { return SendOutcome{SendOutcome::Transient{std::move(reason)}}; }
SendOutcome written(std::string url) { return SendOutcome{SendOutcome::Written{std::move(url)}}; }

// The reason of a failure outcome (the address of a written one).
const std::string& sentence(const SendOutcome& o) {
  // The reference points into the outcome, so the outcome must outlive it; github() keeps its own
  // in a local for this reason.
  if (const auto* t = std::get_if<SendOutcome::Transient>(&o.value)) return t->reason;
  if (const auto* r = std::get_if<SendOutcome::Rejected>(&o.value)) return r->reason;
  return std::get<SendOutcome::Written>(o.value).url;
}

// A text member of an object, or nothing.
const std::string* text_member(const json::Value& v, std::string_view name) {
  // Null, arrays and plain text end here, so callers may pass an answer body of whatever shape.
  // The pointer reaches into `v` and is good only while that value lives unchanged.
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::vector<Header> github_headers(const std::string& secret) {
  return {{"Authorization", fmt::format("Bearer {}", secret)},
          {"Accept", "application/vnd.github+json"},
          {"X-GitHub-Api-Version", "2022-11-28"},
          {"User-Agent", "NOXEL"}};
}

std::vector<Header> notion_headers(const std::string& secret) {
  return {{"Authorization", fmt::format("Bearer {}", secret)},
          {"Notion-Version", "2022-06-28"},
          {"Content-Type", "application/json"}};
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string base64(std::string_view bytes) { return hash::base64(bytes); }

// Slashes stay because they separate segments, and dots stay too, so encoding alone does not stop
// ".."; has_dot_segment() must look at the text first.
std::string encode_path(std::string_view text) { return text::percent_encode(text, "/"); }

SendOutcome answer(std::string_view service, std::uint16_t status, const json::Value& body, std::string_view not_found) {
  // The order matters: the statuses tested first ignore `message`, so a 503 that carries one is
  // still transient. The remaining statuses, such as 422 or 302, quote the text when there is one.
  if (status == 401 || status == 403) return rejected(say::key_refused(service, status));
  if (status == 404) return rejected(std::string(not_found));
  if (status == 429) return transient(say::rate_limited(service));
  if (status >= 500 && status <= 599) return transient(say::unavailable(service, status));
  if (const auto* message = text_member(body, "message")) return rejected(say::refused(service, status, *message));
  return rejected(say::answered(service, status));
}

// ---------------------------------------------------------------- the sender

SendOutcome Remote::send(const Kind& kind) const {
  if (const auto* g = kind.github()) return github(*g);
  return notion(*kind.notion());
}

SendOutcome Remote::github(const Kind::Github& write) const {
  // The repository and all file paths are checked before the key is read, so a bad path in the
  // last file stops the send before anything exists on GitHub.
  if (has_dot_segment(write.repo)) return rejected(say::dot_segment(write.repo));
  for (const auto& file : write.files)
    if (has_dot_segment(file.first)) return rejected(say::dot_segment(file.first));
  // There are three results: an error means the key could not be read, an empty optional means
  // there is no such item, and otherwise the secret is used.
  auto key = credentials.get(kGithubKey);
  if (!key) return transient(std::move(key.error()));  // a later try may read it
  if (!*key) return rejected(say::no_key(kGithubKey));
  const std::vector<Header> headers = github_headers((*key)->secret);
  const std::string not_found = say::repo_not_found(write.repo);
  // The repository, branch and file paths were checked when the write was proposed; encoding
  // them changes nothing for such names and keeps anything else from reshaping the address.
  const std::string repo_url = fmt::format("{}/repos/{}", kGithubApi, encode_path(write.repo));

  auto repo = transport.send("GET", repo_url, headers, std::nullopt);
  if (!repo) return transient(repo.error());
  if (repo->status != 200) return answer("GitHub", repo->status, repo->body, not_found);
  const std::string* default_branch = text_member(repo->body, "default_branch");
  if (!default_branch) return rejected(say::no_default_branch);
  // The name goes into the next address, and encode_path() would let ".." through. So far only a
  // GET was sent, so "Nothing was written" is still true.
  if (has_dot_segment(*default_branch)) return rejected(say::dot_segment(*default_branch));

  // The default branch's name comes from GitHub: it may hold any character a branch can.
  auto head = transport.send("GET", fmt::format("{}/git/ref/heads/{}", repo_url, encode_path(*default_branch)),
                             headers, std::nullopt);
  if (!head) return transient(head.error());
  // The repository itself was just found, so a 404 here is taken as a default branch without
  // commits. It has to be caught before answer(), which would report a missing repository.
  if (head->status == 404 || head->status == 409) return rejected(say::no_commits_yet);
  if (head->status != 200) return answer("GitHub", head->status, head->body, not_found);
  const json::Value* object = nullptr;
  if (head->body.is_object())
    if (auto it = head->body.find("object"); it != head->body.end()) object = &*it;
  const std::string* sha = object ? text_member(*object, "sha") : nullptr;
  if (!sha) return rejected(say::no_commit);

  // A new ref needs its full name, so "noxel/launch" is sent as "refs/heads/noxel/launch". This
  // POST is the first change made on GitHub.
  json::Value ref{{"ref", fmt::format("refs/heads/{}", write.branch)}, {"sha", *sha}};
  auto made = transport.send("POST", fmt::format("{}/git/refs", repo_url), headers, ref);
  if (!made) return transient(made.error());
  if (made->status == 422) return rejected(say::branch_exists(write.branch, write.repo));
  if (made->status != 201) return answer("GitHub", made->status, made->body, not_found);

  // One PUT makes one commit, so the files land in list order and `i` is the number already
  // written. With an empty list the new branch alone counts as written.
  for (std::size_t i = 0; i < write.files.size(); ++i) {
    const auto& [path, content] = write.files[i];
    json::Value body{{"branch", write.branch}, {"content", base64(content)}, {"message", say::commit_message(path)}};
    auto put = transport.send("PUT", fmt::format("{}/contents/{}", repo_url, encode_path(path)), headers, body);
    if (!put) return transient(put.error());
    if (put->status == 200 || put->status == 201) continue;
    // Only the sentence of answer() is kept. A 503 is transient there but becomes rejected here,
    // because the branch now exists and a second send would be turned away at the 422 above.
    SendOutcome why = answer("GitHub", put->status, put->body, not_found);
    return rejected(say::partly_written(i, write.files.size(), write.branch, sentence(why)));
  }
  return written(fmt::format("{}/{}/tree/{}", kGithubWeb, write.repo, write.branch));
}

SendOutcome Remote::notion(const Kind::Notion& write) const {
  // Parsing comes before the key lookup, so a parent that is no page never touches the keyring.
  auto page = notion_page_id(write.parent);
  if (!page) return rejected(page.error());
  auto key = credentials.get(kNotionKey);
  if (!key) return transient(std::move(key.error()));  // a later try may read it
  if (!*key) return rejected(say::no_key(kNotionKey));
  const std::vector<Header> headers = notion_headers((*key)->secret);
  json::Value blocks = json::Value::array();

  if (!write.append) {
    for (auto& b : notion_blocks(write.body)) blocks.push_back(std::move(b));
    json::Value piece = json::Value::object();
    piece["text"]["content"] = write.title;
    json::Value body = json::Value::object();
    body["children"] = std::move(blocks);
    body["parent"]["page_id"] = *page;
    body["properties"]["title"]["title"] = json::Value::array({piece});
    auto made = transport.send("POST", fmt::format("{}/v1/pages", kNotionApi), headers, body);
    if (!made) return transient(made.error());
    if (made->status != 200) return answer("Notion", made->status, made->body, say::notion_not_found);
    // The page exists once the status is 200, so a missing address must not turn into a failure;
    // the general Notion address is given instead.
    if (const auto* url = text_member(made->body, "url")) return written(*url);
    return written(fmt::format("{}/", kNotionWeb));
  }

  // The title travels as one piece, whatever its length (the proposal checks limit it).
  json::Value heading = json::Value::object();
  heading["object"] = "block";
  heading["type"] = "heading_2";
  heading["heading_2"]["rich_text"] = json::Value::array({notion_piece(write.title)});
  // Children appear on the page in list order, so the heading has to go in before the body blocks.
  blocks.push_back(std::move(heading));
  for (auto& b : notion_blocks(write.body)) blocks.push_back(std::move(b));
  json::Value body{{"children", std::move(blocks)}};
  auto added = transport.send("PATCH", fmt::format("{}/v1/blocks/{}/children", kNotionApi, *page), headers, body);
  if (!added) return transient(added.error());
  if (added->status != 200) return answer("Notion", added->status, added->body, say::notion_not_found);
  // The request uses the dashed id, the web address the plain one:
  // 01234567-89ab-cdef-0123-456789abcdef loses four dashes and keeps 32 characters.
  std::string plain;
  for (char c : *page)
    if (c != '-') plain.push_back(c);
  return written(fmt::format("{}/{}", kNotionWeb, plain));
}

}  // namespace noxel_core::writes
