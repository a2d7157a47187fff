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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outbound/write_checks.hpp"
#include "outbound/write_lock.hpp"
#include "outbound/write_record.hpp"
#include "util/result.hpp"

namespace noxel_core::writes {

namespace fs = std::filesystem;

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

// The number a stored id counts for the next id: leading "w"s stripped, then an optional "+" and
// decimal digits that fit 64 bits; nothing for any other id.
std::optional<std::uint64_t> id_number(std::string_view id);

}  // namespace noxel_core::writes
