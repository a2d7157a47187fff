/*
 * Keeps spending within a cap by placing a hold before a request and turning it into spending, or
 * dropping it, afterwards. A book is loaded from JSON into `Saved`, with leftover holds folded
 * into spent, and each later change is written back through `save`. The order for a caller is
 * `reserve`, then either `settle` or `release` with the same key. Project books are shared through
 * one process-wide table, which opens each folder's book once and hands out copies that point to
 * the same locked state.
 */
#include "providers/spend.hpp"

#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "store/workspace.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/json.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::spend {

namespace {

// Every sentence of this module.
namespace say {
std::string file_error(const fs::path& path, std::string_view why) { return fmt::format("{}: {}", path.string(), why); }
std::string unreadable(std::string_view reason) {
  return fmt::format(
      "stopped: the saved spending record could not be read ({}). Nothing is spent until it is fixed or moved "
      "aside, then Fernhive is reopened",
      reason);
}
std::string already_held(std::string_view key) { return fmt::format("{} already holds money", key); }
// `cap_reached` recognises this sentence and the token one by their words before the cap amount,
// and finds the end of those words by " is reached". Keep that phrase in both, and keep their
// openings different from each other.
std::string dollar_cap(std::string_view cap, std::string_view spent, std::string_view held, std::string_view amount) {
  return fmt::format(
      "stopped: the API spending cap of {} is reached ({} spent, {} held, and this request could cost up to {}). "
      "Approve a higher cap in Usage to continue",
      cap, spent, held, amount);
}
std::string token_cap(std::string_view cap, std::string_view spent, std::string_view held, std::string_view amount) {
  return fmt::format(
      "stopped: the API token cap of {} is reached ({} used, {} held, and this request could use up to {}). "
      "Approve a higher cap in Usage to continue",
      cap, spent, held, amount);
}
// The `used` figure printed as spent includes the holds: with $1.20 spent and $0.50 held the
// sentence says $1.70.
std::string project_limit(std::string_view cap, std::string_view used, std::string_view amount) {
  return fmt::format(
      "paused: this project has reached its spending limit of {} ({} spent, and this step could cost up to {}). "
      "Raise the limit in Usage & limits to go on",
      cap, used, amount);
}
std::string not_higher(std::string_view new_cap, std::string_view cap) {
  return fmt::format("the new cap {} is not higher than the current cap {}", new_cap, cap);
}
}  // namespace say

constexpr std::string_view kProjectBooksLock = "project books";

// Adds with saturation, so very large holds stop at the maximum instead of wrapping round to a
// small sum that would make the book look as if it had room.
std::uint64_t sum_of(const std::map<std::string, std::uint64_t, std::less<>>& held) {
  std::uint64_t sum = 0;
  for (const auto& [key, amount] : held) sum = saturating::add(sum, amount);
  return sum;
}

// ---------------------------------------------------------------- the saved form

struct Saved {
  // Empty when the file has no cap or a null one; `open_unit` then uses the default of the book's
  // unit.
  std::optional<std::uint64_t> cap_micro;
  std::uint64_t spent_micro = 0;
  std::uint32_t unknown_charges = 0;
  std::map<std::string, std::uint64_t, std::less<>> held;
};

using json::Value;

// One bad amount fails the whole map, and with it the opening of the book, so a hold is not
// silently dropped from the count.
Result<std::map<std::string, std::uint64_t, std::less<>>> read_held(const Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::uint64_t, std::less<>> held;
  for (auto it = v.begin(); it != v.end(); ++it) held[it.key()] = TRY(json::read_u64(it.value()));
  return held;
}

// The flag after each name says whether the field is required; only the cap may be missing. Names
// that are not listed here are passed over, so a hand-written extra field does not stop a book
// from opening, though it is gone after the next save.
Result<Saved> read_saved(const Value& v) {
  Saved s;
  TRY_VOID(json::read_record(
      v, "struct Saved",
      {{"cap_micro", false,
        [&](const Value& x) -> Result<void> {
          if (!x.is_null()) s.cap_micro = TRY(json::read_u64(x));
          return {};
        }},
       {"spent_micro", true, [&](const Value& x) -> Result<void> {
          s.spent_micro = TRY(json::read_u64(x));
          return {};
        }},
       {"unknown_charges", true, [&](const Value& x) -> Result<void> {
          s.unknown_charges = TRY(json::read_u32(x));
          return {};
        }},
       {"held", true, [&](const Value& x) -> Result<void> {
          s.held = TRY(read_held(x));
          return {};
        }}}));
  return s;
}

// The names must match those in `read_saved`; the "_micro" names are used for token books as well.
// The cap is written even when it came from the default, so from the first save on the book keeps
// that number whatever `default_cap` gives later.
std::string saved_text(const SpendBook& book) {
  json::Ordered held = json::Ordered::object();
  for (const auto& [key, amount] : book.held) held[key] = amount;
  json::Ordered out = json::Ordered::object();
  out["cap_micro"] = book.cap;
  out["spent_micro"] = book.spent;
  out["unknown_charges"] = book.unknown_charges;
  out["held"] = std::move(held);
  return json::pretty(out);
}

}  // namespace

std::string show(Unit unit, std::uint64_t amount) {
  // Two decimals hide small amounts: 9,999 micro-dollars show as $0.01, and 1 micro-dollar as
  // $0.00.
  if (unit == Unit::Dollars) return fmt::format("${:.2f}", static_cast<double>(amount) / 1'000'000.0);
  return fmt::format("{} {}", text::grouped(amount), amount == 1 ? "token" : "tokens");
}

std::uint64_t default_cap(Unit unit) { return unit == Unit::Dollars ? 5'000'000 : 500'000; }

// ---------------------------------------------------------------- SpendBook

Result<SpendBook> SpendBook::open_unit(const fs::path& path, Unit unit) {
  // The file's name and what is wrong: unreadable, not UTF-8, not JSON, or not a spending record.
  // A book is a settings record: a few amounts and a hold per request in flight.
  auto read = json::read_file(path, fileio::kSettingsBytes, {.refuse_duplicates = true}, read_saved);
  if (!read) return std::unexpected(std::move(read).error());
  // A missing file arrives as an empty optional rather than an error, and becomes a record with no
  // cap, no spending and no holds.
  Saved saved = std::move(*read).value_or(Saved{});
  SpendBook book;
  book.path = path;
  book.unit = unit;
  book.cap = saved.cap_micro.value_or(default_cap(unit));
  // Holds in the file become spending and are not copied into the new book's `held`. With 1,000
  // spent, 3 unknown charges and holds of 300 and 200, the book opens with 1,500 spent and 5
  // unknown charges.
  std::uint64_t leftover = sum_of(saved.held);
  book.spent = saturating::add(saved.spent_micro, leftover);
  // Counted in 64 bits and then clamped, because the saved count may already be at the 32-bit
  // maximum before the holds are added.
  std::uint64_t charges = static_cast<std::uint64_t>(saved.unknown_charges) + saved.held.size();
  book.unknown_charges = charges > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(charges);
  if (leftover != 0) TRY_VOID(book.save());
  return book;
}

SpendBook SpendBook::unreadable(Unit unit, std::string reason) {
  SpendBook book;
  book.unreadable_reason = std::move(reason);
  book.unit = unit;
  return book;
}

Result<void> SpendBook::reserve(std::string_view key, std::uint64_t amount) {
  // The checks run in this order so that an unreadable book gives its own reason, and a key in use
  // is reported even when the amount would not fit.
  if (unreadable_reason) return fail(say::unreadable(*unreadable_reason));
  if (held.contains(key)) return fail(say::already_held(key));
  Status now = status();
  if (now.available < amount) {
    auto cap_text = show(unit, now.cap), spent_text = show(unit, now.spent), held_text = show(unit, now.held),
         amount_text = show(unit, amount);
    return fail(unit == Unit::Dollars ? say::dollar_cap(cap_text, spent_text, held_text, amount_text)
                                      : say::token_cap(cap_text, spent_text, held_text, amount_text));
  }
  // The hold goes in first because `save` writes the book as it stands. Success therefore means
  // the hold is on disk before the caller sends its request; on failure it is removed so memory
  // does not claim a hold the caller never got.
  auto placed = held.emplace(std::string(key), amount).first;
  if (auto saved = save(); !saved) {
    held.erase(placed);
    return saved;
  }
  return {};
}

// Uses the same sum as `status`, so once this check passes, `reserve` does not refuse the same
// amount with its cap sentence. An unreadable book skips the check, since its cap of 0 would give
// the wrong reason.
Result<void> SpendBook::reserve_for_project(std::string_view key, std::uint64_t amount) {
  if (!unreadable_reason) {
    std::uint64_t used = saturating::add(spent, sum_of(held));
    std::uint64_t room = cap > used ? cap - used : 0;
    if (room < amount)
      return fail(say::project_limit(show(Unit::Dollars, cap), show(Unit::Dollars, used), show(Unit::Dollars, amount)));
  }
  return reserve(key, amount);
}

Result<void> SpendBook::raise_cap(std::uint64_t new_cap) {
  if (unreadable_reason) return fail(say::unreadable(*unreadable_reason));
  // An equal cap is refused as well, so a successful raise always widens the limit.
  if (new_cap <= cap) return fail(say::not_higher(show(unit, new_cap), show(unit, cap)));
  std::uint64_t old = cap;
  cap = new_cap;
  if (auto saved = save(); !saved) {
    cap = old;
    return saved;
  }
  return {};
}

bool SpendBook::release(std::string_view key) {
  auto it = held.find(key);
  if (it == held.end()) return false;
  held.erase(it);
  (void)save();
  return true;
}

// `amount` replaces the hold and may be smaller or larger than it; no cap is checked here, because
// the charge has already happened. Without an amount the full hold is taken as the cost.
bool SpendBook::settle(std::string_view key, std::optional<std::uint64_t> amount) {
  auto it = held.find(key);
  if (it == held.end()) return false;
  if (amount) {
    spent = saturating::add(spent, *amount);
  } else {
    spent = saturating::add(spent, it->second);
    if (unknown_charges < UINT32_MAX) ++unknown_charges;
  }
  held.erase(it);
  (void)save();
  return true;
}

Status SpendBook::status() const {
  Status s;
  s.cap = cap;
  s.spent = spent;
  s.held = sum_of(held);
  std::uint64_t used = saturating::add(spent, s.held);
  // Spending can pass the cap through `settle`, so the subtraction is guarded against wrapping
  // round to a huge available amount.
  s.available = cap > used ? cap - used : 0;
  s.unknown_charges = unknown_charges;
  return s;
}

Result<void> SpendBook::save() const {
  // Books made by `unreadable` have no path, which keeps them from overwriting the file that could
  // not be read.
  if (!path) return {};
  if (path->has_parent_path()) {
    std::error_code ec;
    ec = fd::make_folders(path->parent_path());
    if (ec) return fail(say::file_error(path->parent_path(), ec.message()));
  }
  return workspace::write_atomic(*path, saved_text(*this));
}

// ---------------------------------------------------------------- sharing

SharedBook::SharedBook(SpendBook book, std::string_view lock_name)
    : state_(std::make_shared<NamedLock<SpendBook>>(lock_name, std::move(book))) {}

namespace {

struct Table {
  std::mutex mutex;
  // Set when an exception escaped while a book was being opened or added; from then on
  // `project_book` throws for every folder.
  bool broken = false;
  std::map<fs::path, SharedBook> books;
};

Table& table() {
  static Table* t = new Table();  // lives for the whole run
  return *t;
}

fs::path book_key(const fs::path& folder) { return fd::resolved_name(folder); }

}  // namespace

SharedBook project_book(const fs::path& project_folder) {
  fs::path key = book_key(project_folder);
  Table& t = table();
  // Held through the opening too, so two threads asking for the same new folder cannot each open
  // the file and end up with separate books.
  std::lock_guard<std::mutex> guard(t.mutex);
  if (t.broken) throw std::runtime_error(std::string(kProjectBooksLock));
  if (auto it = t.books.find(key); it != t.books.end()) return it->second;
  // The count is compared with its value on entry because this may be called while another
  // exception is already unwinding; only a new one should mark the table. `mark` is declared after
  // `guard`, so it is destroyed first and sets the flag while the mutex is still held.
  int failures = std::uncaught_exceptions();
  struct Mark {
    Table& t;
    int failures;
    ~Mark() {
      if (std::uncaught_exceptions() > failures) t.broken = true;
    }
  } mark{t, failures};
  auto opened = SpendBook::open_unit(key / "spend.json", Unit::Dollars);
  // A file that fails to open is an ordinary result, not an exception, so it leaves the table
  // usable and affects this folder alone. The unreadable book stays in the table, so mending the
  // file has no effect until the program is started again.
  SpendBook book = opened ? std::move(*opened) : SpendBook::unreadable(Unit::Dollars, opened.error());
  return t.books.emplace(key, SharedBook(std::move(book), kProjectBookLock)).first->second;
}

// The counter starts again at 1 in a new process. That does not clash with keys left in a saved
// file, because opening a book clears its holds.
std::string hold_key(std::string_view task) {
  static std::atomic<std::uint64_t> counter{1};
  return fmt::format("{}-{}", task, counter.fetch_add(1));
}

// Any unit other than "tokens" is treated as dollars. The project limit's "paused:" sentence
// matches neither.
bool cap_reached(std::string_view unit, std::string_view reason) {
  // The sentence of the cap of that unit, up to the cap's amount.
  const std::string whole = unit == "tokens" ? say::token_cap("", "", "", "") : say::dollar_cap("", "", "", "");
  const std::string_view start = std::string_view(whole).substr(0, whole.find(" is reached"));
  return !start.empty() && reason.starts_with(start.substr(0, start.size() - 1));
}

}  // namespace noxel_core::spend
