// Spend books: small saved records of a spending cap, what has been spent, what is held for
// requests in flight, and how many charges were never confirmed.
//
// The application keeps an application-wide dollar book (spend.json) and token book (tokens.json)
// in its data folder, shared by every API engine, and one dollar book per project (spend.json in
// the project folder) that carries the project's spending limit. Every change is saved at once
// through the synced atomic writer, so a hold left behind by a program that ended during a request
// is found the next time the book is opened and counted as spent, with one unconfirmed charge.
//
// Amounts are unsigned 64-bit micro-dollars in a dollar book and token counts in a token book.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "util/named_lock.hpp"
#include "util/result.hpp"

namespace noxel_core::spend {

namespace fs = std::filesystem;

// What a book's amounts are. Not saved: it follows from which book is opened.
enum class Unit { Dollars, Tokens };

// An amount for messages: "$5.00" (two decimals) for dollars; "500,000 tokens" or "1 token".
std::string show(Unit unit, std::uint64_t amount);

// The cap of a book that has none saved yet: $5.00, or 500,000 tokens.
std::uint64_t default_cap(Unit unit);

struct Status {
  std::uint64_t cap = 0;
  std::uint64_t spent = 0;
  std::uint64_t held = 0;       // the sum of all holds
  std::uint64_t available = 0;  // cap - spent - held, never below 0
  std::uint32_t unknown_charges = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

class SpendBook {
 public:
  // Why the saved file could not be read. While set, every hold and every raise is refused.
  std::optional<std::string> unreadable_reason;
  // Where the book is saved; none for a book that is never saved.
  std::optional<fs::path> path;
  std::uint64_t cap = 0;
  std::uint64_t spent = 0;
  std::map<std::string, std::uint64_t, std::less<>> held;
  // Charges whose amount was never confirmed; their worst case is in `spent`.
  std::uint32_t unknown_charges = 0;
  Unit unit = Unit::Dollars;

  // Reads the book at `path` (a missing file is an empty book with the default cap). Holds found
  // in the file were left by a program that ended during a request: each is added to `spent` and
  // counted as one unconfirmed charge, and the book is saved at once. Fails with "{path}: {error}"
  // for a file that cannot be read or does not hold the saved form, or with the save's error.
  static Result<SpendBook> open_unit(const fs::path& path, Unit unit);
  static Result<SpendBook> open(const fs::path& path) { return open_unit(path, Unit::Dollars); }

  // A book that refuses everything because its file could not be read; never saved.
  static SpendBook unreadable(Unit unit, std::string reason);

  // Holds `amount` under `key` and saves. Refused when the book is unreadable, when the key is
  // already held ("{key} already holds money") and when less than the amount is available (the
  // cap sentence of the book's unit). When the save fails the hold is taken back and the save's
  // error is the result.
  Result<void> reserve(std::string_view key, std::uint64_t amount);

  // The same, refused first with the project limit's "paused:" sentence when the cap minus
  // spent and held is less than the amount.
  Result<void> reserve_for_project(std::string_view key, std::uint64_t amount);

  // Sets a higher cap and saves; the old cap is kept when the save fails.
  Result<void> raise_cap(std::uint64_t new_cap);

  // Removes the hold under `key` without spending it; saves when it was there. Gives whether it
  // was there. A save error is ignored: the change stays in memory and goes out with the next save.
  bool release(std::string_view key);

  // Removes the hold under `key` and, when it was there, adds `amount` to spent, or, when there is
  // no amount (an unconfirmed charge), the held amount and one unconfirmed charge; then saves
  // (a save error is ignored as for `release`). Gives whether the key was held.
  bool settle(std::string_view key, std::optional<std::uint64_t> amount);

  Status status() const;

  // Writes the saved form through the synced atomic writer (spend.json.tmp, then renamed over
  // spend.json), creating missing folders first. Nothing happens for a book without a path.
  Result<void> save() const;
};

// The names of the book locks: the application-wide dollar and token books and a project's book.
inline constexpr std::string_view kAppBookLock = "spend lock";
inline constexpr std::string_view kAppTokensLock = "tokens lock";
inline constexpr std::string_view kProjectBookLock = "project book";

// A book behind its own named lock ("spend lock" and "tokens lock" for the application-wide books,
// "project book" for a project's book). Copies share one book. A holder that fails while holding the lock leaves
// it broken: every later use stops with the lock's name, as a programming error.
class SharedBook {
 public:
  SharedBook(SpendBook book, std::string_view lock_name);

  // Runs `f` on the book under the lock and gives its result. Never hold it during a send.
  template <typename F>
  decltype(auto) with(F&& f) const {
    return state_->with(std::forward<F>(f));
  }

 private:
  std::shared_ptr<NamedLock<SpendBook>> state_;
};

// The project's shared dollar book (spend.json in the project folder), opened on first use and
// kept for the rest of the run. Books are found by the folder's absolute, canonical path, so two
// spellings of one folder (or a link to it) share one book. A book that cannot be opened is kept
// as unreadable and refuses every hold of the project.
SharedBook project_book(const fs::path& project_folder);

// A fresh key for a project hold: "{task}-{n}" with a process-wide counter that starts at 1.
std::string hold_key(std::string_view task);

// Whether `reason` (a stop latch's) is the cap of `unit` ("tokens" or "dollars") reached: what
// approving a higher cap of that unit deals with.
bool cap_reached(std::string_view unit, std::string_view reason);

}  // namespace noxel_core::spend
