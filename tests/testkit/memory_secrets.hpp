// A keyring that lives in memory, for tests of code that stores or reads keys. The program itself
// never links this library: it always uses the Secret Service.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/keychain.hpp"

namespace testkit {

class MemorySecrets final : public noxel_core::keychain::SecretStore {
 public:
  using StoreError = noxel_core::keychain::StoreError;

  std::expected<bool, StoreError> exists(std::string_view account) const override;
  std::expected<std::optional<noxel_core::keychain::StoredItem>, StoreError> read(
      std::string_view account) const override;
  std::expected<void, StoreError> clear(std::string_view account) override;
  std::expected<void, StoreError> store(std::string_view account, std::string_view secret) override;

  // Adds an item as a person would, beside any the account already has.
  void plant(std::string_view account, std::string secret, std::optional<std::string> scopes = std::nullopt);
  // Every item of the account, oldest first.
  std::vector<noxel_core::keychain::StoredItem> items(std::string_view account) const;
  // How many operations of the store interface ran.
  int calls() const;

  // Failures to play: the next clear or store answers this error instead of running (a store
  // may still keep the secret, as a keyring can that reports an error after writing).
  std::optional<StoreError> clear_fails;
  std::optional<StoreError> store_fails;
  bool store_keeps_despite_failure = false;
  // Stores answer success but keep nothing.
  bool store_drops = false;
  // The keyring cannot be reached: every operation fails as unreachable.
  bool unreachable = false;
  // The keyring is locked and stays so: items are seen, but reading one fails as locked.
  bool locked = false;

 private:
  mutable std::mutex mu_;
  mutable int calls_ = 0;
  std::multimap<std::string, noxel_core::keychain::StoredItem, std::less<>> items_;
};

}  // namespace testkit
