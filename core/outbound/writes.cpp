#include "outbound/writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "outbound/notion.hpp"
#include "store/workspace.hpp"
#include "textsafety/secrets.hpp"
#include "util/common_dir.hpp"
#include "util/hash.hpp"
#include "util/fd.hpp"
#include "util/oserror.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace noxel_core::writes {

namespace {

// Every sentence of this module.
namespace say {
constexpr const char* busy = "another change to the writes is in progress. Try again";
std::string at(const fs::path& p, std::string_view err) { return fmt::format("{}: {}", p.string(), err); }
std::string no_write(std::string_view id) { return fmt::format("no write called {}", id); }
std::string id_twice(std::string_view id) { return fmt::format("more than one write is called {}", id); }
constexpr const char* ids_used_up = "no write id is left: the numbers are used up. Nothing was proposed";
std::string id_taken(std::string_view id) {
  return fmt::format("the next write id {} is already in use. Nothing was proposed", id);
}
constexpr const char* say_who = "say who approves";
std::string not_waiting(std::string_view id) { return fmt::format("{} is not waiting for approval", id); }
std::string not_approved(std::string_view id) { return fmt::format("{} is not approved", id); }
std::string changed(std::string_view id) {
  return fmt::format("{} changed since it was approved. Nothing was sent", id);
}
std::string interrupted(std::string_view id) {
  return fmt::format(
      "An earlier send of {} was interrupted and may have gone through. Check the destination, then say whether "
      "it arrived",
      id);
}
std::string already_written(std::string_view id) { return fmt::format("{} was already written", id); }
std::string failed_earlier(std::string_view id, std::string_view reason) {
  return fmt::format("{} failed earlier ({}). Retry it and approve it again", id, reason);
}
std::string was_cancelled(std::string_view id) { return fmt::format("{} was cancelled", id); }
std::string not_failed(std::string_view id) { return fmt::format("{} has not failed", id); }
std::string being_sent(std::string_view id) {
  return fmt::format("{} is being sent. Check the destination, then say whether it arrived", id);
}
std::string cannot_cancel(std::string_view id) { return fmt::format("{} was already written and cannot be cancelled", id); }
std::string not_checking(std::string_view id) { return fmt::format("{} is not waiting for a check", id); }
constexpr const char* give_address = "give the address of what was written";
constexpr const char* interrupted_note =
    "An earlier send was interrupted. Check the destination before doing anything else";

// Proposal checks.
std::string not_repo(std::string_view repo) {
  return fmt::format("{} is not a repository. Use the form owner/name", text::debug_quote(repo));
}
std::string bad_branch(std::string_view branch) {
  return fmt::format(
      "the branch {} must start with noxel/ and use lowercase letters, digits, dot, dash, underscore, and slash",
      text::debug_quote(branch));
}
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
}  // namespace say

// Limits of a proposal (inclusive).
constexpr std::size_t kRepoPartMax = 100;
constexpr std::string_view kBranchPrefix = "noxel/";
constexpr std::size_t kBranchMax = 80;
constexpr std::size_t kFilesMax = 200;
constexpr std::size_t kFileBytesMax = 1'048'576;
constexpr std::size_t kTotalBytesMax = 10'485'760;
constexpr std::size_t kPathMax = 200;
constexpr std::size_t kTitleMax = 200;
constexpr std::size_t kTextBytesMax = 100'000;
constexpr std::size_t kBlocksMax = 100;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ---------------------------------------------------------------- the lock file

// 32 hex digits from the system's random source.
Result<std::string> new_token() { return random::random_hex(16); }

// Up to `limit` bytes of a file, or nothing when it cannot be read.
std::optional<std::string> read_small(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::chrono::system_clock::time_point modified(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// ---------------------------------------------------------------- reading writes.json

using json::Field;
using json::into;
using json::Value;

constexpr auto read_text = json::read_string;

Result<std::pair<std::string, std::string>> read_file_pair(const Value& v) {
  constexpr std::string_view expected = "a tuple of size 2";
  if (!v.is_array()) return fail(json::invalid_type(v, expected));
  if (v.size() != 2) return fail(json::invalid_length(v.size(), expected));
  std::string path = TRY(json::read_string(v[0]));
  std::string content = TRY(json::read_string(v[1]));
  return std::pair{std::move(path), std::move(content)};
}

constexpr std::string_view kKindNames[] = {"github", "notion"};

Result<Kind> read_kind(const Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "internally tagged enum Kind"));
  auto tag = v.find("kind");
  if (tag == v.end()) return fail(json::missing_field("kind"));
  std::string name = TRY(json::read_string(*tag));
  json::RecordOptions options{.deny_unknown = false, .positional = false};
  if (name == kKindNames[0]) {
    Kind::Github g;
    TRY_VOID(json::read_record(
        v, "struct variant Kind::Github",
        {{"repo", true, into(g.repo, read_text)},
         {"branch", true, into(g.branch, read_text)},
         {"files", true,
          into(g.files, [](const Value& f) { return json::read_seq<std::pair<std::string, std::string>>(f, read_file_pair); })}},
        options));
    return Kind{std::move(g)};
  }
  if (name == kKindNames[1]) {
    Kind::Notion n;
    TRY_VOID(json::read_record(v, "struct variant Kind::Notion",
                               {{"parent", true, into(n.parent, read_text)},
                                {"title", true, into(n.title, read_text)},
                                {"body", true, into(n.body, read_text)},
                                {"append", false, into(n.append, json::read_bool)}},
                               options));
    return Kind{std::move(n)};
  }
  return fail(json::unknown_variant(name, kKindNames));
}

constexpr std::string_view kStatusNames[] = {"Proposed", "Approved", "Sending", "Done", "Failed", "Cancelled"};

Result<Status> status_with(std::size_t index, const Value& v) {
  json::RecordOptions options{.deny_unknown = false, .positional = false};
  switch (index) {
    case 0:
    case 5:
      if (!v.is_null()) return fail(json::invalid_type(v, "unit variant"));
      return index == 0 ? Status{Status::Proposed{}} : Status{Status::Cancelled{}};
    case 1: {
      Status::Approved a;
      TRY_VOID(json::read_record(v, "struct variant Status::Approved",
                                 {{"by", true, into(a.by, read_text)}, {"hash", true, into(a.hash, read_text)}},
                                 options));
      return Status{std::move(a)};
    }
    case 2: {
      Status::Sending s;
      TRY_VOID(json::read_record(v, "struct variant Status::Sending", {{"hash", true, into(s.hash, read_text)}},
                                 options));
      return Status{std::move(s)};
    }
    case 3: {
      Status::Done d;
      TRY_VOID(json::read_record(v, "struct variant Status::Done", {{"url", true, into(d.url, read_text)}}, options));
      return Status{std::move(d)};
    }
    default:
      return Status{Status::Failed{TRY(json::read_string(v))}};
  }
}

Result<std::size_t> status_index(const std::string& name) {
  for (std::size_t i = 0; i < std::size(kStatusNames); ++i)
    if (kStatusNames[i] == name) return i;
  return fail(json::unknown_variant(name, kStatusNames));
}

Result<Status> read_status(const Value& v) {
  if (v.is_string()) {
    std::size_t index = TRY(status_index(v.get<std::string>()));
    if (index != 0 && index != 5)
      return fail(fmt::format("invalid type: unit variant, expected {}", index == 4 ? "newtype variant" : "struct variant"));
    return status_with(index, Value());
  }
  if (v.is_object()) {
    if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    std::size_t index = TRY(status_index(v.begin().key()));
    return status_with(index, v.begin().value());
  }
  return fail(json::invalid_type(v, "enum Status"));
}

Result<Write> read_write(const Value& v) {
  Write w{.id = {}, .kind = Kind{Kind::Github{}}, .status = Status{Status::Proposed{}}};
  TRY_VOID(json::read_record(v, "struct Write",
                             {{"id", true, into(w.id, read_text)},
                              {"kind", true, into(w.kind, read_kind)},
                              {"status", true, into(w.status, read_status)}},
                             json::RecordOptions{.deny_unknown = false, .positional = false}));
  return w;
}

// The writes, whose ids must differ: a repeated id would make one write reachable under another's
// name.
Result<std::vector<Write>> read_items(const Value& v) {
  std::vector<Write> items;
  TRY_VOID(json::read_record(
      v, "struct Saved", {{"items", true, into(items, [](const Value& a) { return json::read_seq<Write>(a, read_write); })}},
      json::RecordOptions{.deny_unknown = false, .positional = false}));
  std::unordered_set<std::string_view> ids;
  for (const auto& w : items)
    if (!ids.insert(w.id).second) return fail(say::id_twice(w.id));
  return items;
}

// ---------------------------------------------------------------- writing writes.json

json::Ordered status_json(const Status& s) {
  using O = json::Ordered;
  if (s.as<Status::Proposed>()) return "Proposed";
  if (s.as<Status::Cancelled>()) return "Cancelled";
  O inner = O::object();
  if (const auto* a = s.as<Status::Approved>()) {
    inner["by"] = a->by;
    inner["hash"] = a->hash;
    return O{{"Approved", inner}};
  }
  if (const auto* x = s.as<Status::Sending>()) {
    inner["hash"] = x->hash;
    return O{{"Sending", inner}};
  }
  if (const auto* d = s.as<Status::Done>()) {
    inner["url"] = d->url;
    return O{{"Done", inner}};
  }
  O failed = O::object();
  failed["Failed"] = s.as<Status::Failed>()->reason;
  return failed;
}

// ---------------------------------------------------------------- proposal checks

Result<void> check_repo(std::string_view repo) {
  auto part_ok = [](std::string_view part) {
    if (part.empty() || part.size() > kRepoPartMax || part == "." || part == "..") return false;
    for (char c : part)
      if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
  };
  std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !part_ok(repo.substr(0, slash)) || !part_ok(repo.substr(slash + 1)))
    return fail(say::not_repo(repo));
  return {};
}

Result<void> check_branch(std::string_view branch) {
  bool ok = branch.starts_with(kBranchPrefix) && branch.size() > kBranchPrefix.size() &&
            branch.size() <= kBranchMax && branch.find("..") == std::string_view::npos &&
            branch.find("//") == std::string_view::npos && branch.back() != '.' && branch.back() != '/';
  for (char c : branch) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '/';
  }
  if (!ok) return fail(say::bad_branch(branch));
  return {};
}

Result<Kind> check_github(const Kind::Github& g) {
  TRY_VOID(check_repo(g.repo));
  TRY_VOID(check_branch(g.branch));
  if (g.files.empty() || g.files.size() > kFilesMax) return fail(say::file_count(kFilesMax));
  std::unordered_set<std::string_view> seen;
  std::size_t total = 0;
  for (const auto& [path, content] : g.files) {
    TRY_VOID(check_repo_path(path));
    if (!seen.insert(path).second) return fail(say::twice(path));
    if (content.size() > kFileBytesMax) return fail(say::too_large(path));
    TRY_VOID(no_secret(path, content));
    total += content.size();
  }
  if (total > kTotalBytesMax) return fail(say::total_too_large);
  return Kind{g};
}

Result<Kind> check_notion(const Kind::Notion& n) {
  Kind::Notion out;
  out.parent = TRY(notion_page_id(n.parent));
  out.title = std::string(text::trim(n.title));
  std::size_t chars = text::scalar_count(out.title);
  if (chars < 1 || chars > kTitleMax) return fail(say::title);
  if (text::trim(n.body).empty() || n.body.size() > kTextBytesMax) return fail(say::page_text(kTextBytesMax));
  std::size_t blocks = notion_blocks(n.body).size() + (n.append ? 1 : 0);
  if (blocks > kBlocksMax) return fail(say::blocks);
  TRY_VOID(no_secret("the title", out.title));
  TRY_VOID(no_secret("the text", n.body));
  out.body = n.body;
  out.append = n.append;
  return Kind{std::move(out)};
}

}  // namespace

// ---------------------------------------------------------------- records

std::string_view Status::word() const {
  static constexpr std::string_view words[] = {"proposed", "approved", "sending", "done", "failed", "cancelled"};
  return words[value.index()];
}

json::Ordered kind_json(const Kind& kind) {
  json::Ordered o = json::Ordered::object();
  if (const auto* g = kind.github()) {
    o["kind"] = "github";
    o["repo"] = g->repo;
    o["branch"] = g->branch;
    json::Ordered files = json::Ordered::array();
    for (const auto& [path, content] : g->files) {
      json::Ordered pair = json::Ordered::array();
      pair.push_back(path);
      pair.push_back(content);
      files.push_back(std::move(pair));
    }
    o["files"] = std::move(files);
  } else {
    const auto* n = kind.notion();
    o["kind"] = "notion";
    o["parent"] = n->parent;
    o["title"] = n->title;
    o["body"] = n->body;
    if (n->append) o["append"] = true;
  }
  return o;
}

std::string content_hash(const Kind& kind) { return hash::sha256_hex(json::compact(kind_json(kind))); }

std::string saved_text(const std::vector<Write>& items) {
  json::Ordered list = json::Ordered::array();
  for (const auto& w : items) {
    json::Ordered item = json::Ordered::object();
    item["id"] = w.id;
    item["kind"] = kind_json(w.kind);
    item["status"] = status_json(w.status);
    list.push_back(std::move(item));
  }
  json::Ordered saved = json::Ordered::object();
  saved["items"] = std::move(list);
  return json::pretty(saved);
}

Result<std::vector<Write>> read_saved(const fs::path& path) {
  auto items = TRY(json::read_file(path, {.refuse_duplicates = true}, read_items));
  if (!items) return std::vector<Write>{};
  return std::move(*items);
}

json::Value view_row(const Write& w) {
  json::Value row = json::Value::object();
  row["id"] = w.id;
  row["status"] = w.status.word();
  if (w.status.as<Status::Sending>())
    row["note"] = say::interrupted_note;
  else if (const auto* f = w.status.as<Status::Failed>())
    row["note"] = f->reason;
  else
    row["note"] = "";
  const auto* done = w.status.as<Status::Done>();
  row["url"] = done ? done->url : "";
  if (const auto* g = w.kind.github()) {
    row["kind"] = "github";
    row["repo"] = g->repo;
    row["branch"] = g->branch;
    std::vector<std::string> paths;
    json::Value files = json::Value::array();
    for (const auto& [path, content] : g->files) {
      paths.push_back(path);
      files.push_back(json::Value{{"bytes", content.size()}, {"path", path}});
    }
    row["folder"] = app::common_dir(paths);
    row["files"] = std::move(files);
  } else {
    const auto* n = w.kind.notion();
    row["kind"] = "notion";
    row["parent"] = n->parent;
    row["title"] = n->title;
    row["body"] = n->body;
    row["append"] = n->append;
  }
  return row;
}

// ---------------------------------------------------------------- checks

Result<void> check_repo_path(std::string_view path) {
  if (path.empty() || path.size() > kPathMax) return fail(say::bad_path(path, say::path_length));
  for (char c : path)
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '/' && c != '_')
      return fail(say::bad_path(path, say::path_characters));
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return fail(say::bad_path(path, say::path_relative));
    std::string lower = text::ascii_lower(part);
    if (lower == ".git" || lower == ".github") return fail(say::bad_path(path, say::path_git));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<void> no_secret(std::string_view label, std::string_view text) {
  for (const auto& finding : secrets::scan(text))
    if (!finding.personal) return fail(say::secret(label, finding.rule, finding.line));
  return {};
}

Result<Kind> check_kind(const Kind& kind) {
  if (const auto* g = kind.github()) return check_github(*g);
  return check_notion(*kind.notion());
}

std::optional<std::uint64_t> id_number(std::string_view id) {
  id.remove_prefix(std::min(id.find_first_not_of('w'), id.size()));
  if (id.starts_with('+')) id.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

// ---------------------------------------------------------------- the lock

Lock::Lock(Lock&& other) noexcept : path_(std::move(other.path_)), token_(std::move(other.token_)) {
  other.token_.clear();
}

Lock::~Lock() {
  if (token_.empty()) return;
  // Another waiter may have judged this lock stale and taken it over; its file is not ours.
  auto held = read_small(path_, token_.size() + 1);
  if (held && *held == token_) ::unlink(path_.c_str());
}

fs::path Writes::lock_path() const {
  fs::path p = path_;
  p.replace_extension("lock");
  return p;
}

Result<Lock> Writes::lock() const {
  const fs::path path = lock_path();
  auto now = pacing_.now ? pacing_.now : [] { return std::chrono::system_clock::now(); };
  auto sleep = pacing_.sleep ? pacing_.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  auto token = new_token();
  if (!token) return fail(say::at(path, token.error()));
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      auto written = fd::write_all(fd, *token);
      ::close(fd);
      if (!written) {
        ::unlink(path.c_str());
        return fail(say::at(path, written.error()));
      }
      return Lock(path, *token);
    }
    if (errno != EEXIST) return fail(say::at(path, oserror::last()));
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      auto t = now();
      auto since = modified(st);
      // A holder that has kept the lock this long died; exactly 30 s is not yet stale.
      if (t > since && t - since > kLockStale) ::unlink(path.c_str());
    }
    sleep(kLockPause);
  }
  return fail(say::busy);
}

// ---------------------------------------------------------------- the store

Result<Writes> Writes::open(const fs::path& folder, Pacing pacing) {
  Writes w(folder / "writes.json", std::move(pacing));
  w.items = TRY(read_saved(w.path_));
  return w;
}

Result<void> Writes::save() const { return workspace::write_atomic(path_, saved_text(items)); }

Result<void> Writes::reread() {
  items = TRY(read_saved(path_));
  return {};
}

Result<Write*> Writes::find(std::string_view id) {
  for (auto& w : items)
    if (w.id == id) return &w;
  return fail(say::no_write(id));
}

Result<void> Writes::change(std::string_view id, const std::function<Result<void>(Write&)>& edit) {
  Lock held = TRY(lock());
  TRY_VOID(reread());
  Write* w = TRY(find(id));
  TRY_VOID(edit(*w));
  return save();
}

Result<std::string> Writes::propose(const Kind& kind) {
  Kind record = TRY(check_kind(kind));
  Lock held = TRY(lock());
  TRY_VOID(reread());
  std::optional<std::uint64_t> highest;
  for (const auto& w : items)
    if (auto n = id_number(w.id); n && (!highest || *n > *highest)) highest = *n;
  if (highest == std::numeric_limits<std::uint64_t>::max()) return fail(say::ids_used_up);
  std::string id = fmt::format("w{}", highest ? *highest + 1 : 1);
  for (const auto& w : items)
    if (w.id == id) return fail(say::id_taken(id));
  items.push_back(Write{id, std::move(record), Status{Status::Proposed{}}});
  TRY_VOID(save());
  return id;
}

Result<void> Writes::approve(std::string_view id, std::string_view name) {
  std::string by(text::trim(name));
  if (by.empty()) return fail(say::say_who);
  return change(id, [&](Write& w) -> Result<void> {
    if (!w.status.as<Status::Proposed>()) return fail(say::not_waiting(w.id));
    w.status = Status{Status::Approved{by, content_hash(w.kind)}};
    return {};
  });
}

Result<std::string> Writes::send(std::string_view id, const Sender& sender) {
  std::optional<Kind> copy;
  {
    Lock held = TRY(lock());
    TRY_VOID(reread());
    Write* w = TRY(find(id));
    const auto& s = w->status;
    if (s.as<Status::Proposed>()) return fail(say::not_approved(w->id));
    if (s.as<Status::Sending>()) return fail(say::interrupted(w->id));
    if (s.as<Status::Done>()) return fail(say::already_written(w->id));
    if (const auto* f = s.as<Status::Failed>()) return fail(say::failed_earlier(w->id, f->reason));
    if (s.as<Status::Cancelled>()) return fail(say::was_cancelled(w->id));
    std::string hash = s.as<Status::Approved>()->hash;
    if (content_hash(w->kind) != hash) return fail(say::changed(w->id));
    // The stored kind may have been edited by hand together with its hash: it passes the checks
    // a proposal passes, or it is recorded as failed and nothing is sent.
    if (auto checked = check_kind(w->kind); !checked) {
      w->status = Status{Status::Failed{checked.error()}};
      TRY_VOID(save());
      return fail(std::move(checked).error());
    }
    copy = w->kind;
    w->status = Status{Status::Sending{std::move(hash)}};
    // Synced, file and folder, before anything leaves: a crash from here on shows as an
    // interrupted send and never turns into a second send.
    TRY_VOID(save());
  }

  SendOutcome outcome = sender.send(*copy);

  Lock held = TRY(lock());
  TRY_VOID(reread());
  Write* w = TRY(find(id));
  if (const auto* written = std::get_if<SendOutcome::Written>(&outcome.value)) {
    w->status = Status{Status::Done{written->url}};
    TRY_VOID(save());
    return written->url;
  }
  std::string reason = std::holds_alternative<SendOutcome::Transient>(outcome.value)
                           ? std::get<SendOutcome::Transient>(outcome.value).reason
                           : std::get<SendOutcome::Rejected>(outcome.value).reason;
  w->status = Status{Status::Failed{reason}};
  TRY_VOID(save());
  return fail(std::move(reason));
}

Result<void> Writes::retry(std::string_view id) {
  return change(id, [](Write& w) -> Result<void> {
    if (!w.status.as<Status::Failed>()) return fail(say::not_failed(w.id));
    w.status = Status{Status::Proposed{}};
    return {};
  });
}

Result<void> Writes::cancel(std::string_view id) {
  return change(id, [](Write& w) -> Result<void> {
    if (w.status.as<Status::Sending>()) return fail(say::being_sent(w.id));
    if (w.status.as<Status::Done>()) return fail(say::cannot_cancel(w.id));
    w.status = Status{Status::Cancelled{}};
    return {};
  });
}

Result<void> Writes::resolve_interrupted(std::string_view id, std::optional<std::string_view> url) {
  return change(id, [&](Write& w) -> Result<void> {
    if (!w.status.as<Status::Sending>()) return fail(say::not_checking(w.id));
    if (!url) {
      w.status = Status{Status::Proposed{}};
      return {};
    }
    std::string address(text::trim(*url));
    if (address.empty()) return fail(say::give_address);
    w.status = Status{Status::Done{std::move(address)}};
    return {};
  });
}

}  // namespace noxel_core::writes
