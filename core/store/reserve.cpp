#include "store/reserve.hpp"

#include <fmt/format.h>

#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::reserve {

namespace {

using saturating::add;

std::uint64_t available_of(const Budget& b) {
  std::uint64_t used = b.spent;
  for (const auto& [key, amount] : b.held) used = add(used, amount);
  return used >= b.limit ? 0 : b.limit - used;
}

void charge(Budget& b, std::uint64_t amount) {
  b.spent = add(b.spent, amount);
  if (b.spent >= b.limit) b.paused = true;
}

}  // namespace

std::string to_string(const Refusal& refusal) {
  struct Form {
    std::string operator()(const Insufficient& r) const {
      return fmt::format("Insufficient {{ meter: {}, wanted: {}, available: {} }}", text::debug_quote(r.meter),
                         r.wanted, r.available);
    }
    std::string operator()(const Paused& r) const {
      return fmt::format("Paused {{ meter: {} }}", text::debug_quote(r.meter));
    }
    std::string operator()(const UnknownMeter& r) const {
      return fmt::format("UnknownMeter({})", text::debug_quote(r.meter));
    }
    std::string operator()(const AlreadyReserved& r) const {
      return fmt::format("AlreadyReserved({})", text::debug_quote(r.key));
    }
    std::string operator()(const NotReserved& r) const {
      return fmt::format("NotReserved({})", text::debug_quote(r.key));
    }
  };
  return std::visit(Form{}, refusal);
}

Outcome<Budget*> Reservations::find(std::string_view meter) {
  auto it = meters_.find(meter);
  if (it == meters_.end()) return std::unexpected(Refusal(UnknownMeter{std::string(meter)}));
  return &it->second;
}

Outcome<const Budget*> Reservations::find(std::string_view meter) const {
  auto it = meters_.find(meter);
  if (it == meters_.end()) return std::unexpected(Refusal(UnknownMeter{std::string(meter)}));
  return &it->second;
}

void Reservations::set_budget(std::string_view meter, std::uint64_t limit) {
  auto it = meters_.find(meter);
  if (it == meters_.end()) it = meters_.emplace(std::string(meter), Budget{}).first;
  it->second.limit = limit;
}

Outcome<void> Reservations::seed_spent(std::string_view meter, std::uint64_t amount) {
  auto b = find(meter);
  if (!b) return std::unexpected(b.error());
  charge(**b, amount);
  return {};
}

Outcome<void> Reservations::reserve(std::string_view meter, std::string_view key, std::uint64_t amount) {
  auto found = find(meter);
  if (!found) return std::unexpected(found.error());
  Budget& b = **found;
  if (b.paused) return std::unexpected(Refusal(Paused{std::string(meter)}));
  std::string k(key);
  if (b.held.contains(k) || b.settled.contains(k)) return std::unexpected(Refusal(AlreadyReserved{k}));
  std::uint64_t open = available_of(b);
  if (amount > open) return std::unexpected(Refusal(Insufficient{std::string(meter), amount, open}));
  b.held.emplace(std::move(k), amount);
  return {};
}

Outcome<std::uint64_t> Reservations::settle(std::string_view meter, std::string_view key,
                                            std::optional<std::uint64_t> actual) {
  auto found = find(meter);
  if (!found) return std::unexpected(found.error());
  Budget& b = **found;
  std::string k(key);
  if (auto it = b.held.find(k); it != b.held.end()) {
    std::uint64_t amount = actual ? *actual : it->second;
    if (!actual) ++b.unknown_charges;
    b.held.erase(it);
    charge(b, amount);
    b.settled.emplace(std::move(k), amount);
    return amount;
  }
  if (auto it = b.settled.find(k); it != b.settled.end()) return it->second;
  return std::unexpected(Refusal(NotReserved{k}));
}

Outcome<void> Reservations::release(std::string_view meter, std::string_view key) {
  auto found = find(meter);
  if (!found) return std::unexpected(found.error());
  Budget& b = **found;
  auto it = b.held.find(std::string(key));
  if (it == b.held.end()) return std::unexpected(Refusal(NotReserved{std::string(key)}));
  b.held.erase(it);
  return {};
}

Outcome<std::uint64_t> Reservations::available(std::string_view meter) const {
  auto b = find(meter);
  if (!b) return std::unexpected(b.error());
  return available_of(**b);
}

Outcome<std::uint64_t> Reservations::limit(std::string_view meter) const {
  auto b = find(meter);
  if (!b) return std::unexpected(b.error());
  return (*b)->limit;
}

Outcome<std::uint64_t> Reservations::spent(std::string_view meter) const {
  auto b = find(meter);
  if (!b) return std::unexpected(b.error());
  return (*b)->spent;
}

Outcome<std::uint32_t> Reservations::unknown_charges(std::string_view meter) const {
  auto b = find(meter);
  if (!b) return std::unexpected(b.error());
  return (*b)->unknown_charges;
}

Outcome<bool> Reservations::is_paused(std::string_view meter) const {
  auto b = find(meter);
  if (!b) return std::unexpected(b.error());
  return (*b)->paused;
}

Outcome<void> Reservations::raise_and_resume(std::string_view meter, std::uint64_t new_limit) {
  auto found = find(meter);
  if (!found) return std::unexpected(found.error());
  Budget& b = **found;
  b.limit = new_limit;
  b.paused = b.spent >= new_limit;
  return {};
}

Outcome<std::map<std::string, std::uint64_t, std::less<>>> Reservations::held(std::string_view meter) const {
  auto b = find(meter);
  if (!b) return std::unexpected(b.error());
  return std::map<std::string, std::uint64_t, std::less<>>((*b)->held.begin(), (*b)->held.end());
}

Outcome<void> Reservations::restore_hold(std::string_view meter, std::string_view key, std::uint64_t amount) {
  auto found = find(meter);
  if (!found) return std::unexpected(found.error());
  Budget& b = **found;
  std::string k(key);
  if (b.held.contains(k) || b.settled.contains(k)) return std::unexpected(Refusal(AlreadyReserved{k}));
  b.held.emplace(std::move(k), amount);
  return {};
}

}  // namespace noxel_core::reserve
