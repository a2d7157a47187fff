/*
 * Decides whether a proposed write is acceptable and gives back the first rule it breaks as a full
 * sentence from check_say. check_kind sends a GitHub write or a Notion page to its own check,
 * which tests names and sizes and scans the file contents, or the title and text, for secrets. A
 * GitHub kind comes back as a copy, while a Notion kind is rebuilt from the values that were
 * checked.
 */
#include "outbound/write_checks.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "outbound/notion.hpp"
#include "textsafety/secrets.hpp"
#include "util/text.hpp"

namespace noxel_core::writes {

namespace {

// Every sentence of the proposal checks.
namespace check_say {
std::string not_repo(std::string_view repo) {
  return fmt::format("{} is not a repository. Use the form owner/name", text::debug_quote(repo));
}
std::string bad_branch(std::string_view branch) {
  return fmt::format(
      "the branch {} must start with noxel/ and use lowercase letters, digits, dot, dash, underscore, and slash",
      text::debug_quote(branch));
}
// The limit is passed in here, but the sentences that spell out 1 MB, 10 MB, 200 or 100 must be
// edited together with the constants below.
std::string file_count(std::size_t most) { return fmt::format("a proposal needs between 1 and {} files", most); }
std::string twice(std::string_view path) { return fmt::format("{} appears twice", path); }
std::string too_large(std::string_view path) { return fmt::format("{} is larger than 1 MB", path); }
constexpr const char* total_too_large = "the files add up to more than 10 MB";
std::string bad_path(std::string_view path, std::string_view reason) {
  return fmt::format("{} is not a usable repository path: {}", text::debug_quote(path), reason);
}
constexpr const char* path_length = "it is empty or longer than 200 characters";
constexpr const char* path_characters = "use letters, digits, dot, dash, underscore, and slash only";
constexpr const char* path_relative = "it must be relative, with no empty or .. parts";
constexpr const char* path_git = "it is inside .git or .github, which NOXEL does not write";
constexpr const char* title = "the page needs a title of up to 200 characters";
std::string page_text(std::size_t most) {
  return fmt::format("the page needs text, and not more than {} characters", most);
}
constexpr const char* blocks =
    "the page has more than 100 blocks, which is more than one Notion request takes. Split it";
std::string secret(std::string_view label, std::string_view rule, std::uint64_t line) {
  return fmt::format("{} contains what looks like a secret ({}, line {}). Remove it first", label, rule, line);
}
}  // namespace check_say

// Limits of a proposal (inclusive).
constexpr std::size_t kRepoPartMax = 100;
constexpr std::string_view kBranchPrefix = "noxel/";
constexpr std::size_t kBranchMax = 80;
constexpr std::size_t kFilesMax = 200;
constexpr std::size_t kFileBytesMax = 1'048'576;
// A limit of its own is needed because 200 files of 1 MB each would pass the other two.
constexpr std::size_t kTotalBytesMax = 10'485'760;
constexpr std::size_t kPathMax = 200;
constexpr std::size_t kTitleMax = 200;
constexpr std::size_t kTextBytesMax = 100'000;
constexpr std::size_t kBlocksMax = 100;

// Plain ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8 letter match none
// of them.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Splits at the first slash only. In "a/b/c" the second part is "b/c", whose slash fails the
// character test, so exactly one slash is accepted.
Result<void> check_repo(std::string_view repo) {
  auto part_ok = [](std::string_view part) {
    // "." and ".." consist of allowed characters, so they have to be refused by name.
    if (part.empty() || part.size() > kRepoPartMax || part == "." || part == "..") return false;
    for (char c : part)
      if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
  };
  std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !part_ok(repo.substr(0, slash)) || !part_ok(repo.substr(slash + 1)))
    return fail(check_say::not_repo(repo));
  return {};
}

Result<void> check_branch(std::string_view branch) {
  // The prefix test comes first and guards back(), which needs a branch that is not empty. The 80
  // characters include the prefix, which leaves 74 for the rest.
  bool ok = branch.starts_with(kBranchPrefix) && branch.size() > kBranchPrefix.size() &&
            branch.size() <= kBranchMax && branch.find("..") == std::string_view::npos &&
            branch.find("//") == std::string_view::npos && branch.back() != '.' && branch.back() != '/';
  for (char c : branch) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '/';
  }
  if (!ok) return fail(check_say::bad_branch(branch));
  return {};
}

Result<Kind> check_github(const Kind::Github& g) {
  TRY_VOID(check_repo(g.repo));
  TRY_VOID(check_branch(g.branch));
  if (g.files.empty() || g.files.size() > kFilesMax) return fail(check_say::file_count(kFilesMax));
  // Holds views of the paths in g.files, which must stay unchanged while the loop runs. Paths are
  // compared exactly, so "a.md" and "A.md" are two files.
  std::unordered_set<std::string_view> seen;
  std::size_t total = 0;
  for (const auto& [path, content] : g.files) {
    // Comes before the other file checks because their messages print the path without quotes; by
    // then it has only allowed characters.
    TRY_VOID(check_repo_path(path));
    if (!seen.insert(path).second) return fail(check_say::twice(path));
    // The size is tested before the scan, so no_secret gets at most 1 MB per file.
    if (content.size() > kFileBytesMax) return fail(check_say::too_large(path));
    TRY_VOID(no_secret(path, content));
    total += content.size();
  }
  if (total > kTotalBytesMax) return fail(check_say::total_too_large);
  return Kind{g};
}

Result<Kind> check_notion(const Kind::Notion& n) {
  Kind::Notion out;
  out.parent = TRY(notion_page_id(n.parent));
  // Trimmed before counting, so a title of blanks counts as empty and padding does not use up the
  // limit.
  out.title = std::string(text::trim(n.title));
  std::size_t chars = text::scalar_count(out.title);
  if (chars < 1 || chars > kTitleMax) return fail(check_say::title);
  if (text::trim(n.body).empty() || n.body.size() > kTextBytesMax) return fail(check_say::page_text(kTextBytesMax));
  // Appending costs one extra block: 99 blocks of text then make 100 and pass, while 100 make 101
  // and are refused.
  std::size_t blocks = notion_blocks(n.body).size() + (n.append ? 1 : 0);
  if (blocks > kBlocksMax) return fail(check_say::blocks);
  TRY_VOID(no_secret("the title", out.title));
  TRY_VOID(no_secret("the text", n.body));
  // The body is recorded as written; trimming served only to detect a blank page.
  out.body = n.body;
  out.append = n.append;
  return Kind{std::move(out)};
}

}  // namespace

Result<void> check_repo_path(std::string_view path) {
  if (path.empty() || path.size() > kPathMax) return fail(check_say::bad_path(path, check_say::path_length));
  for (char c : path)
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '/' && c != '_')
      return fail(check_say::bad_path(path, check_say::path_characters));
  std::size_t start = 0;
  // Checks each part between slashes. "/a", "a//b" and "a/" all produce an empty part and are
  // refused; for "a/", the last start equals the path's size, which substr allows.
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return fail(check_say::bad_path(path, check_say::path_relative));
    // Lowercasing also catches ".GitHub", at any depth. The whole part must match, so ".gitignore"
    // is accepted.
    std::string lower = text::ascii_lower(part);
    if (lower == ".git" || lower == ".github") return fail(check_say::bad_path(path, check_say::path_git));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// Personal findings are passed over. The refusal gives the rule and line but not the matched text,
// so the message does not repeat the secret.
Result<void> no_secret(std::string_view label, std::string_view text) {
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return fail(check_say::secret(label, finding.rule, finding.line));
  return {};
}

Result<Kind> check_kind(const Kind& kind) {
  if (const auto* g = kind.github()) return check_github(*g);
  // The Notion pointer is used without a test, so a kind that is not GitHub must be Notion; a
  // third kind would need its own branch before this line.
  return check_notion(*kind.notion());
}

}  // namespace noxel_core::writes
