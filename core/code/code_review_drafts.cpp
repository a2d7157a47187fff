// Code drafts: the bundle and its checks, the draft file, and the lists of drafts.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "code/code_review.hpp"
#include "code/code_review_internal.hpp"
#include "outbound/writes.hpp"
#include "store/policy.hpp"
#include "store/workspace.hpp"
#include "textsafety/secrets.hpp"
#include "util/fd.hpp"
#include "util/folder.hpp"
#include "util/fileio.hpp"
#include "util/hash.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::code_review {
namespace {

// The limits on a bundle are compared with `>` in `validate`, so a value exactly at the limit
// passes: 50 files are accepted and 51 refused. Sizes count bytes, so a summary with many
// non-ASCII letters reaches its limit in fewer than 16,000 characters.
constexpr std::size_t kMaxSummary = 16'000;
constexpr std::size_t kMaxFiles = 50;
constexpr std::size_t kMaxFile = 1'048'576;
// Lower than 50 files of full size would need: ten files of 1,048,576 bytes give exactly
// 10,485,760 and pass, and one more byte is refused.
constexpr std::size_t kMaxTotal = 10'485'760;
// The most of a draft file that is read: its files' contents (kMaxTotal) escaped as JSON text, with
// room for text that escapes to twice its length and more.
constexpr std::size_t kMostDraftBytes = 64u << 20;

// Indexed by the enum's value in `name`, and `read_draft` casts the position found here back to a
// Status. The order must therefore stay that of the enum, and a new status needs its name at the
// same position and the array's size raised, or `name` reads past the end.
constexpr std::array<std::string_view, 9> kStatusNames = {
    "drafting", "needs_permission", "pending", "no_changes", "stale", "applying", "applied", "rejected", "superseded"};

// Reads the entries of both a writer's bundle and a stored draft, so an unknown member in a file
// entry is refused in either.
Result<File> read_file_record(const json::Value& v) {
  File file;
  TRY_VOID(json::read_record(
      v, "struct File",
      {
          {"path", true, [&](const json::Value& x) -> Result<void> { file.path = TRY(json::read_string(x)); return {}; }},
          {"content", true,
           [&](const json::Value& x) -> Result<void> { file.content = TRY(json::read_string(x)); return {}; }},
      },
      {.deny_unknown = true}));
  return file;
}

// The member order matters beyond looks: `write_action` hashes the compact form of this array, so
// a renamed, added or moved member changes every digest and earlier approvals no longer cover the
// same files.
json::Ordered files_json(const std::vector<File>& files) {
  json::Ordered out = json::Ordered::array();
  for (const auto& f : files) {
    json::Ordered o = json::Ordered::object();
    o["path"] = f.path;
    o["content"] = f.content;
    out.push_back(std::move(o));
  }
  return out;
}

// `read_draft` names the same ten members, so a change to one needs the same change in the other.
json::Ordered draft_json(const Draft& d) {
  json::Ordered o = json::Ordered::object();
  o["task"] = d.task;
  o["stage"] = d.stage;
  o["role"] = d.role;
  o["scope"] = d.scope;
  o["base"] = d.base;
  o["patch_hash"] = d.patch_hash;
  o["patch"] = d.patch;
  o["files"] = files_json(d.files);
  o["status"] = std::string(name(d.status));
  o["summary"] = d.summary;
  return o;
}

// Whether a path names the step's own result, or has a hidden part other than `.gitignore`.
bool reserved_or_hidden(std::string_view path) {
  if (path == "artifact.md") return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Looks at each part, not just the last: "src/.env" and ".github/ci.yml" are both caught,
    // while "lib/.gitignore" passes. The test for an empty part must come first, since `front` on
    // an empty view is undefined.
    if (!part.empty() && part.front() == '.' && part != ".gitignore") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::string_view name(Status status) { return kStatusNames[static_cast<std::size_t>(status)]; }

Result<Bundle> read_bundle(std::string_view text) {
  // The text comes from a code writer, so a member given twice is refused instead of leaving it to
  // the parser which of the two counts.
  json::Value value = TRY(json::parse(text, {.refuse_duplicates = true}));
  Bundle bundle;
  TRY_VOID(json::read_record(
      value, "struct Bundle",
      {
          {"summary", true,
           [&](const json::Value& x) -> Result<void> { bundle.summary = TRY(json::read_string(x)); return {}; }},
          {"files", true,
           [&](const json::Value& x) -> Result<void> {
             bundle.files = TRY(json::read_seq<File>(x, read_file_record));
             return {};
           }},
      },
      {.deny_unknown = true}));
  return bundle;
}

// `reconcile` writes this text as the new task's artifact.md, so it must stay readable by
// `read_bundle`.
std::string bundle_text(const Bundle& bundle) {
  json::Ordered o = json::Ordered::object();
  o["summary"] = bundle.summary;
  o["files"] = files_json(bundle.files);
  return json::compact(o);
}

// Stops at the first failure, with the cheap limits before the scan of contents. There is no lower
// limit on files: an empty list passes.
Result<void> validate(std::string_view summary, const std::vector<File>& files) {
  if (text::trim(summary).empty() || summary.size() > kMaxSummary || files.size() > kMaxFiles)
    return fail(std::string(say::bad_summary));
  std::size_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    TRY_VOID(writes::check_repo_path(file.path));
    // Compares with the earlier files only, so the first of two equal paths passes and the second
    // fails. The comparison is byte for byte: "A.txt" and "a.txt" count as different. With at most
    // 50 files this takes no more than 1,225 comparisons.
    const bool repeated = std::any_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const File& earlier) { return earlier.path == file.path; });
    if (reserved_or_hidden(file.path) || repeated || file.content.size() > kMaxFile)
      return fail(std::string(say::bad_file));
    for (const auto& finding : secrets::scan(file.content))
      if (!finding.personal) return fail(std::string(say::possible_secret));
    // Cannot overflow: the checks above hold the sum to 50 times 1 MiB.
    total += file.content.size();
  }
  if (total > kMaxTotal) return fail(std::string(say::bundle_too_big));
  return {};
}

Result<void> validate(const Bundle& bundle) { return validate(bundle.summary, bundle.files); }

std::string draft_text(const Draft& draft) { return json::pretty(draft_json(draft)); }

Result<Draft> read_draft(std::string_view text) {
  json::Value value = TRY(json::parse(text));
  Draft d;
  // The reader keeps a reference to the draft's member, so `d` must outlive the `fields` array
  // that holds these readers.
  auto text_field = [](std::string_view field_name, std::string& into) {
    return json::Field{field_name, true, [&into](const json::Value& x) -> Result<void> {
                         into = TRY(json::read_string(x));
                         return {};
                       }};
  };
  const json::Field fields[] = {
      text_field("task", d.task),
      text_field("stage", d.stage),
      text_field("role", d.role),
      text_field("scope", d.scope),
      text_field("base", d.base),
      text_field("patch_hash", d.patch_hash),
      text_field("patch", d.patch),
      {"files", true,
       [&](const json::Value& x) -> Result<void> {
         d.files = TRY(json::read_seq<File>(x, read_file_record));
         return {};
       }},
      {"status", true,
       [&](const json::Value& x) -> Result<void> {
         d.status = static_cast<Status>(TRY(json::read_unit_variant(x, kStatusNames)));
         return {};
       }},
      text_field("summary", d.summary),
  };
  TRY_VOID(json::read_record(value, "struct Draft", fields));
  return d;
}

Result<Draft> load(const fs::path& project, std::string_view task) {
  // `path` checks the task id before the disk is touched, so an id such as "../x" never becomes
  // part of a file name.
  const fs::path file = TRY(path(project, task));
  const std::string bytes = TRY(fileio::read_file(file, {kMostDraftBytes}));
  if (!text::is_valid_utf8(bytes)) return fail(std::string(say::stream_not_utf8));
  return read_draft(bytes);
}

Result<void> save(const fs::path& project, const Draft& draft) {
  const fs::path file = TRY(path(project, draft.task));
  if (!file.has_parent_path()) return fail(std::string(say::no_draft_folder));
  // Must come before the folders are made, so that nothing is created when a link is refused.
  TRY_VOID(workspace::refuse_links(project, layout::drafts(project).lexically_relative(project)));
  std::error_code ec;
  ec = fd::make_folders(file.parent_path());
  if (ec) return fail(oserror::failed("create", file.parent_path().string(), ec));
  return workspace::write_atomic(file, draft_text(draft));
}

Result<std::vector<Draft>> list(const fs::path& project) {
  const fs::path folder = layout::drafts(project);
  // A project without a drafts folder simply has no drafts; this is not an error.
  if (!fd::status(folder)) return std::vector<Draft>{};
  const auto dir = TRY(::noxel_core::folder::Folder::open_following(folder));
  std::vector<std::string> names;
  // Other names are passed over without an error, including "t1.json.tmp" and a file called just
  // ".json", which has no extension by the rules of std::filesystem.
  for (std::string& entry_name : TRY(dir.names()))
    if (fs::path(entry_name).extension() == ".json") names.push_back(std::move(entry_name));

  std::vector<Draft> drafts;
  for (const auto& entry_name : names) {
    const fs::path file = folder / entry_name;
    const struct stat st = TRY(dir.look(entry_name));
    // Checked before the read, so a folder named "x.json" gives this sentence and not a read
    // error.
    if (!S_ISREG(st.st_mode)) return fail(std::string(say::not_regular));
    const std::string bytes = TRY(fileio::read_file(file, {kMostDraftBytes}));
    if (!text::is_valid_utf8(bytes)) return fail(std::string(say::stream_not_utf8));
    drafts.push_back(TRY(read_draft(bytes)));
  }
  // Folder entries come in no dependable order. Byte order puts "t-10" before "t-2".
  std::stable_sort(drafts.begin(), drafts.end(), [](const Draft& a, const Draft& b) { return a.task < b.task; });
  return drafts;
}

Result<json::Value> summary(const fs::path& project) {
  std::vector<Draft> drafts = TRY(list(project));
  json::Value out = json::Value::array();
  for (const auto& d : drafts) {
    // Only the files' contents are left out; the patch is still given whole.
    out.push_back({{"task", d.task},
                   {"stage", d.stage},
                   {"role", d.role},
                   {"scope", d.scope},
                   {"base", d.base},
                   {"patch_hash", d.patch_hash},
                   {"patch", d.patch},
                   {"files", json::Value::array()},
                   {"status", name(d.status)},
                   {"summary", d.summary}});
  }
  return out;
}

// The digest depends on the order of the files too: the same files listed differently make another
// action, which needs its own decision.
policy::Action write_action(const Draft& draft) {
  return policy::Action{draft.stage, policy::Tool::Write, "draft-files",
                        engine::sha256_hex(json::compact(files_json(draft.files)))};
}

}  // namespace noxel_core::code_review
