// The person's keyring on Linux: the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC
// and others), reached through libsecret.
//
// Items carry the attributes service="fernhive" and account=<name>; an item may also carry a
// `scopes` attribute, a comma-separated list of the scopes its token grants. Look-ups match on
// service and account only, whatever schema the item was stored with, so items a person adds with
// `secret-tool store ... service fernhive account NAME` are found.
//
// With no session bus or no Secret Service, reads answer "nothing" and changes fail with the
// library's message; nothing is ever written to a file of ours.
#pragma once

#include "providers/keychain.hpp"

namespace noxel_platform::keyring {

class SecretServiceStore final : public noxel_core::keychain::SecretStore {
 public:
  // Searches without unlocking, so it never makes the keyring ask for a password.
  bool exists(std::string_view account) const override;
  // Unlocks when needed (the keyring may ask the person) and reads the first unlocked item.
  std::optional<noxel_core::keychain::StoredItem> read(std::string_view account) const override;
  std::expected<void, noxel_core::keychain::StoreError> clear(std::string_view account) override;
  // Stores into the default collection with the label "Fernhive: <account>".
  std::expected<void, noxel_core::keychain::StoreError> store(std::string_view account,
                                                             std::string_view secret) override;
};

// The keychain of the program, over the Secret Service.
noxel_core::keychain::Keychain keychain();

}  // namespace noxel_platform::keyring
