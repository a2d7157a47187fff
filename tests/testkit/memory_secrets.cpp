/*
 * Plays a keyring over one multimap, with failures that a test switches on through public fields.
 * The four store operations each take the mutex, count the call and then check `unreachable`, so
 * failed calls count too. `plant`, `items` and `calls` skip the count and the switches, so a test
 * can set up and inspect a keyring that is failing.
 */
#include "testkit/memory_secrets.hpp"

#include <utility>

namespace testkit {

using noxel_core::keychain::StoredItem;

namespace {
MemorySecrets::StoreError no_keyring() {
  return {MemorySecrets::StoreError::Unreachable, 0, "the session bus is not running"};
}
}  // namespace

std::expected<bool, MemorySecrets::StoreError> MemorySecrets::exists(std::string_view account) const {
  std::lock_guard lock(mu_);
  ++calls_;
  if (unreachable) return std::unexpected(no_keyring());
  return items_.find(account) != items_.end();
}

std::expected<std::optional<StoredItem>, MemorySecrets::StoreError> MemorySecrets::read(
    std::string_view account) const {
  std::lock_guard lock(mu_);
  ++calls_;
  if (unreachable) return std::unexpected(no_keyring());
  auto it = items_.find(account);
  // Checked before `locked`: an account without an item reads as none even when the keyring is
  // locked.
  if (it == items_.end()) return std::nullopt;
  if (locked) return std::unexpected(StoreError{StoreError::Locked, 0, "the collection is locked"});
  return it->second;
}

std::expected<void, MemorySecrets::StoreError> MemorySecrets::clear(std::string_view account) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (unreachable) return std::unexpected(no_keyring());
  // The exchange empties the field, so the error plays once: this clear removes nothing, the next
  // one runs.
  if (clear_fails) return std::unexpected(*std::exchange(clear_fails, std::nullopt));
  // Takes out duplicates as well; an empty range still counts as success.
  auto [first, last] = items_.equal_range(account);
  items_.erase(first, last);
  return {};
}

std::expected<void, MemorySecrets::StoreError> MemorySecrets::store(std::string_view account,
                                                                     std::string_view secret) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (unreachable) return std::unexpected(no_keyring());
  if (store_fails) {
    if (store_keeps_despite_failure) items_.emplace(std::string(account), StoredItem{std::string(secret), {}});
    return std::unexpected(*std::exchange(store_fails, std::nullopt));
  }
  // Adds and never replaces: two stores without a clear between them leave two items.
  if (!store_drops) items_.emplace(std::string(account), StoredItem{std::string(secret), {}});
  return {};
}

void MemorySecrets::plant(std::string_view account, std::string secret, std::optional<std::string> scopes) {
  std::lock_guard lock(mu_);
  items_.emplace(std::string(account), StoredItem{std::move(secret), std::move(scopes)});
}

std::vector<StoredItem> MemorySecrets::items(std::string_view account) const {
  std::lock_guard lock(mu_);
  std::vector<StoredItem> out;
  // A multimap keeps equal keys in insertion order, which gives oldest first.
  auto [first, last] = items_.equal_range(account);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

int MemorySecrets::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace testkit
