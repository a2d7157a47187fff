// The person's keyring on Linux: the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC
// and others), reached through libsecret.
//
// Items carry the attributes service="fernhive" and account=<name>; an item may also carry a
// `scopes` attribute, a comma-separated list of the scopes its token grants. Look-ups match on
// service and account only, whatever schema the item was stored with, so items a person adds with
// `secret-tool store ... service fernhive account NAME` are found.
//
// With no session bus or no Secret Service, reads and changes alike fail with the library's
// message (in plain words, with what to do, for a missing bus or keyring): a key that cannot be
// read is never taken for one that is not there. Nothing is ever written to a file of ours.
#pragma once

#include "providers/keychain.hpp"

namespace noxel_platform::keyring {

class SecretServiceStore final : public noxel_core::keychain::SecretStore {
 public:
  // Searches without unlocking, so it never makes the keyring ask for a password.
  std::expected<bool, noxel_core::keychain::StoreError> exists(std::string_view account) const override;
  // Unlocks when needed (the keyring may ask the person) and reads the first unlocked item; items
  // that all stay locked are the error Locked.
  std::expected<std::optional<noxel_core::keychain::StoredItem>, noxel_core::keychain::StoreError> read(
      std::string_view account) const override;
  std::expected<void, noxel_core::keychain::StoreError> clear(std::string_view account) override;
  // Stores into the default collection with the label "Fernhive: <account>".
  std::expected<void, noxel_core::keychain::StoreError> store(std::string_view account,
                                                             std::string_view secret) override;
};

// The keychain of the program, over the Secret Service.
noxel_core::keychain::Keychain keychain();

}  // namespace noxel_platform::keyring
