// The store of a project's external writes (`writes.json`): GitHub branches and Notion pages that
// wait for a named person's approval, bound to the SHA-256 of their exact content, and are sent
// at most once.
//
// Every change runs under the lock file `writes.lock` beside the store: take the lock, re-read
// the file, change one record, save, release. The lock file carries a random token of its holder,
// and release removes it only while it still holds that token. A lock file older than 30 seconds
// belongs to a holder that died and is taken over.
//
// Sending records the write as Sending (synced to disk, file and folder) and releases the lock
// before the sender is called; the outcome is recorded under the lock again afterwards. A write
// that stays Sending was cut off mid-send: `send` and `cancel` refuse it until the person says
// whether it arrived (`resolve_interrupted`).
//
// A `Writes` value is a snapshot of the file; every change refreshes it. Nothing is cached
// between calls and readers take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::writes {

namespace fs = std::filesystem;

// What a write does.
struct Kind {
  // A new branch `branch` in the existing repository `repo` ("owner/name"), one commit per file.
  struct Github {
    std::string repo;
    std::string branch;
    // (path relative to the repository root, UTF-8 content), in the order proposed.
    std::vector<std::pair<std::string, std::string>> files;
    friend bool operator==(const Github&, const Github&) = default;
  };
  // A new page titled `title` under the page `parent`, or (append) a section at the end of
  // `parent` headed by `title`. `parent` is a dashed page id once proposed.
  struct Notion {
    std::string parent;
    std::string title;
    std::string body;
    bool append = false;
    friend bool operator==(const Notion&, const Notion&) = default;
  };

  std::variant<Github, Notion> value;

  const Github* github() const { return std::get_if<Github>(&value); }
  const Notion* notion() const { return std::get_if<Notion>(&value); }
  friend bool operator==(const Kind&, const Kind&) = default;
};

// Where a write stands.
struct Status {
  struct Proposed {
    friend bool operator==(const Proposed&, const Proposed&) = default;
  };
  struct Approved {
    std::string by;
    std::string hash;
    friend bool operator==(const Approved&, const Approved&) = default;
  };
  // A send started and its outcome is not recorded (yet, or ever: the send was cut off).
  struct Sending {
    std::string hash;
    friend bool operator==(const Sending&, const Sending&) = default;
  };
  struct Done {
    std::string url;
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Failed {
    std::string reason;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  std::variant<Proposed, Approved, Sending, Done, Failed, Cancelled> value;

  // "proposed", "approved", "sending", "done", "failed" or "cancelled".
  std::string_view word() const;
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const Status&, const Status&) = default;
};

struct Write {
  // "w" and a decimal number, never reused.
  std::string id;
  Kind kind;
  Status status;
  friend bool operator==(const Write&, const Write&) = default;
};

// What a sender made of one write.
struct SendOutcome {
  // Failed in a way that may pass when tried again later.
  struct Transient {
    std::string reason;
  };
  // The sender or the service refused the write.
  struct Rejected {
    std::string reason;
  };
  // Written; `url` is the web address of what was written.
  struct Written {
    std::string url;
  };

  std::variant<Transient, Rejected, Written> value;
};

// Carries out one approved write. Called without the writes lock.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual SendOutcome send(const Kind& kind) const = 0;
};

// How long a busy lock is waited for: the lock is tried 150 times, 20 ms apart, and a lock file
// whose modification time is more than 30 s before `now` is removed. Tests pass their own clock
// and sleep; empty functions mean the system clock and a real sleep.
struct Pacing {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr int kLockTries = 150;
inline constexpr std::chrono::milliseconds kLockPause{20};
inline constexpr std::chrono::seconds kLockStale{30};

// The held lock file. Releasing (at destruction) removes the file only while it still carries
// this holder's token; a failure to remove it is ignored.
class Lock {
 public:
  Lock(fs::path path, std::string token) : path_(std::move(path)), token_(std::move(token)) {}
  ~Lock();
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&&) = delete;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  const fs::path& path() const { return path_; }
  const std::string& token() const { return token_; }

 private:
  fs::path path_;
  std::string token_;
};

class Writes {
 public:
  // Reads the folder's writes.json (a missing file is an empty store). Takes no lock.
  static Result<Writes> open(const fs::path& folder, Pacing pacing = {});

  // Checks the kind (see `check_kind`) and records it as Proposed; gives the new id, one above
  // the highest id number in use. Refused when that number does not fit 64 bits or its id is
  // already taken.
  Result<std::string> propose(const Kind& kind);
  // Proposed to Approved by `name` (trimmed) under the content hash of the stored kind.
  Result<void> approve(std::string_view id, std::string_view name);
  // Approved to Sending (saved and synced), calls the sender without the lock, then Done or
  // Failed. Gives the written address, or fails with the recorded reason. Before Sending the
  // stored kind must still match its approved hash (otherwise nothing changes) and pass the
  // proposal checks (otherwise it becomes Failed with the check's sentence); either way nothing
  // is sent.
  Result<std::string> send(std::string_view id, const Sender& sender);
  // Failed to Proposed: the write needs a new approval.
  Result<void> retry(std::string_view id);
  // To Cancelled, unless it is being sent or was written.
  Result<void> cancel(std::string_view id);
  // Settles a Sending write: no address means it did not arrive (back to Proposed); an address
  // means it did (Done).
  Result<void> resolve_interrupted(std::string_view id, std::optional<std::string_view> url);

  // Takes the lock file (waiting as `Pacing` says).
  Result<Lock> lock() const;
  // Writes `items` to writes.json through a synced temporary file. The caller holds the lock.
  Result<void> save() const;

  const fs::path& path() const { return path_; }
  fs::path lock_path() const;

  // The writes in file order.
  std::vector<Write> items;

 private:
  Writes(fs::path path, Pacing pacing) : path_(std::move(path)), pacing_(std::move(pacing)) {}

  // Lock, re-read, find `id`, let `change` edit it (a refusal changes nothing), save.
  Result<void> change(std::string_view id, const std::function<Result<void>(Write&)>& change);
  Result<Write*> find(std::string_view id);
  Result<void> reread();

  fs::path path_;
  Pacing pacing_;
};

// The writes of a writes.json file (a missing file gives none). A file in which two writes share
// an id is refused.
Result<std::vector<Write>> read_saved(const fs::path& path);

// The stored text of a list of writes: {"items": [...]}, pretty, no final line feed.
std::string saved_text(const std::vector<Write>& items);

// The lower-case hex SHA-256 of the kind's compact JSON (members in declared order, "append"
// only when true).
std::string content_hash(const Kind& kind);

// The kind's JSON object as stored and hashed.
json::Ordered kind_json(const Kind& kind);

// One row of the writes view (members in key order): id, status, note, url, and the kind's
// members (GitHub: kind, repo, branch, folder, files as {path, bytes}; Notion: kind, parent,
// title, body, append).
json::Value view_row(const Write& write);

// ---- Proposal checks ----

// Nothing, or "{path} is not a usable repository path: {reason}".
Result<void> check_repo_path(std::string_view path);

// Nothing, or "{label} contains what looks like a secret ({rule}, line {n}). Remove it first" for
// the first finding that is not personal data.
Result<void> no_secret(std::string_view label, std::string_view text);

// The kind to record, or the first refusal: a GitHub kind unchanged; a Notion kind with its
// parent read as a dashed page id and its title trimmed.
Result<Kind> check_kind(const Kind& kind);

// The number a stored id counts for the next id: leading "w"s stripped, then an optional "+" and
// decimal digits that fit 64 bits; nothing for any other id.
std::optional<std::uint64_t> id_number(std::string_view id);

}  // namespace noxel_core::writes
