// Token and money reservations: a small in-memory book of named budget meters. Work reserves its
// worst case under a key, then settles the hold (charging the actual amount, or the held amount
// when none was reported) or releases it. A meter pauses itself when its spending reaches its
// limit and then refuses new holds until the limit is raised.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace noxel_core::reserve {

// Why an operation was refused. A refused operation changes nothing.
struct Insufficient {
  std::string meter;
  std::uint64_t wanted = 0;
  std::uint64_t available = 0;
  bool operator==(const Insufficient&) const = default;
};
struct Paused {
  std::string meter;
  bool operator==(const Paused&) const = default;
};
struct UnknownMeter {
  std::string meter;
  bool operator==(const UnknownMeter&) const = default;
};
struct AlreadyReserved {
  std::string key;
  bool operator==(const AlreadyReserved&) const = default;
};
struct NotReserved {
  std::string key;
  bool operator==(const NotReserved&) const = default;
};

using Refusal = std::variant<Insufficient, Paused, UnknownMeter, AlreadyReserved, NotReserved>;

// The text form callers embed in their messages:
//   Insufficient { meter: "tokens", wanted: 1, available: 0 }   Paused { meter: "tokens" }
//   UnknownMeter("x")   AlreadyReserved("t1")   NotReserved("t1")
std::string to_string(const Refusal& refusal);

template <typename T>
using Outcome = std::expected<T, Refusal>;

// One meter.
struct Budget {
  std::uint64_t limit = 0;
  std::uint64_t spent = 0;                        // settled holds and seeded amounts
  std::map<std::string, std::uint64_t> held;      // open holds by key
  std::map<std::string, std::uint64_t> settled;   // every settled key and its charge (keys are single-use)
  std::uint32_t unknown_charges = 0;              // settles that came without an actual amount
  bool paused = false;                            // set when spent reaches limit
};

class Reservations {
 public:
  // Creates the meter when missing, then sets its limit; spending, holds and the paused flag stay.
  void set_budget(std::string_view meter, std::uint64_t limit);
  // Adds to the spending (restoring a rebuilt ledger); pauses when spent reaches the limit.
  Outcome<void> seed_spent(std::string_view meter, std::uint64_t amount);
  // Takes a hold of `amount` under `key`.
  Outcome<void> reserve(std::string_view meter, std::string_view key, std::uint64_t amount);
  // Turns the hold into spending: the actual amount, or the held amount when `actual` is absent.
  // Settling a settled key again reports its first charge and changes nothing.
  Outcome<std::uint64_t> settle(std::string_view meter, std::string_view key, std::optional<std::uint64_t> actual);
  // Drops a hold without charging it.
  Outcome<void> release(std::string_view meter, std::string_view key);
  // limit - (spent + holds), never below 0; the paused flag is not looked at.
  Outcome<std::uint64_t> available(std::string_view meter) const;
  Outcome<std::uint64_t> limit(std::string_view meter) const;
  Outcome<std::uint64_t> spent(std::string_view meter) const;
  Outcome<std::uint32_t> unknown_charges(std::string_view meter) const;
  Outcome<bool> is_paused(std::string_view meter) const;
  // Sets the limit and pauses exactly when spent is at least the new limit.
  Outcome<void> raise_and_resume(std::string_view meter, std::uint64_t new_limit);
  // The open holds by key.
  Outcome<std::map<std::string, std::uint64_t, std::less<>>> held(std::string_view meter) const;
  // Takes again a hold granted before (when a book is rebuilt): neither the room nor the paused
  // flag is looked at. A key already held or settled is refused.
  Outcome<void> restore_hold(std::string_view meter, std::string_view key, std::uint64_t amount);

 private:
  Outcome<Budget*> find(std::string_view meter);
  Outcome<const Budget*> find(std::string_view meter) const;
  std::map<std::string, Budget, std::less<>> meters_;
};

}  // namespace noxel_core::reserve
