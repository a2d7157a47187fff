// Keys in the person's keyring.
//
// Every secret the application uses (API keys, connector tokens, the Google sign-in) lives in the
// person's keyring, one item per account under the service "fernhive", never in a file of ours.
// `Keychain` is the only code that reaches it: it stores, removes and reads keys, tells whether a
// key is there, reads the scopes an item declares, and checks that a pasted key looks like a key
// before anything is sent anywhere.
//
// The keyring itself sits behind `SecretStore`, so this module needs no system library: the
// program hands it the Secret Service store of the platform layer, tests an in-memory one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/connector.hpp"
#include "util/result.hpp"

namespace noxel_core::keychain {

// The service name of every item: the product's name in lower case.
inline constexpr std::string_view kService = "fernhive";

// What the store found under an account.
struct StoredItem {
  std::string secret;
  // The item's `scopes` attribute as stored, none when the item has no such attribute.
  std::optional<std::string> scopes;

  friend bool operator==(const StoredItem&, const StoredItem&) = default;
};

// Why a change to the store did not happen.
struct StoreError {
  enum Kind {
    Unreachable,  // no keyring could be reached (no session bus, no Secret Service)
    Refused,      // the keyring answered with an error
    Locked,       // the account has items, but none was unlocked (the person was not there to answer)
  };
  Kind kind = Unreachable;
  int code = 0;         // the keyring library's error code
  std::string message;  // the keyring library's message; never holds a secret
};

// The items of one service ("fernhive"), one account per secret. Implementations must be safe to
// call from several threads at once. "Nothing" is an answer only when the keyring said so: a
// keyring that cannot be reached, or that holds the item locked, is an error, never "no item".
class SecretStore {
 public:
  virtual ~SecretStore();
  // Whether any item of the account exists. Looks without unlocking anything, so it never asks the
  // person for a password.
  virtual std::expected<bool, StoreError> exists(std::string_view account) const = 0;
  // An item of the account with its secret (unlocking it when needed), or none when the account
  // has no item.
  virtual std::expected<std::optional<StoredItem>, StoreError> read(std::string_view account) const = 0;
  // Removes every item of the account; having none to remove is success.
  virtual std::expected<void, StoreError> clear(std::string_view account) = 0;
  // Stores one item of the account holding the secret, with no scopes.
  virtual std::expected<void, StoreError> store(std::string_view account, std::string_view secret) = 0;
};

// What a person calls the key kept under `account`: its provider's name for an API key ("Anthropic",
// "your own AI service"), the service's for the others ("Google Docs", "GitHub writes"), and the
// account itself for one Fernhive does not keep. Sentences name keys by it, never by the account.
std::string key_name(std::string_view account);

// An account name: 1 to 40 bytes of lower-case ASCII letters, digits and '-', not starting with '-'.
bool valid_account(std::string_view account);

// A pasted key: 16 to 512 bytes, each an ASCII letter, digit, '-', '.' or '_'.
bool valid_secret(std::string_view secret);

// The scope names of a `scopes` attribute: split at commas, each piece trimmed, empty ones dropped.
std::vector<std::string> scopes_from_attribute(std::string_view attribute);

class Keychain final : public connector::Credentials {
 public:
  explicit Keychain(std::shared_ptr<SecretStore> store);

  // Whether a key is stored under the account. When the keyring cannot tell, it is the unreadable
  // sentence: "The keyring cannot be read, so a key saved for {key_name(account)} cannot be used: {why}",
  // where `why` is the keyring's own reason (for one that is not running, what to do about it).
  // Never prompts; an invalid account name answers false without asking the store.
  Result<bool> present(std::string_view account) const;

  // Replaces the account's key: removes every item of the account, stores the key and checks it is
  // there. Fails with "that is not a key name Fernhive uses", "That does not look like an API key.
  // Paste the whole key, with no spaces.", "cannot reach the keyring: {}" (the keyring's message)
  // or "The keyring did not keep the key."; once the data folder is gone (util/data_root), it is
  // that sentence and the keyring is not asked.
  Result<void> save(std::string_view account, std::string_view secret) const;

  // Removes the account's key; a key that is not there is success. Fails with "that is not a key
  // name Fernhive uses", "cannot reach the keyring: {}" or "The keyring could not remove the key
  // (code {})."; once the data folder is gone, that sentence, as for `save`.
  Result<void> remove(std::string_view account) const;

  // The scopes the account's item declares (possibly none of them), none when there is no item, or
  // the unreadable sentence (see `present`).
  Result<std::optional<std::vector<std::string>>> declared_scopes(std::string_view account) const;

  // The account's key, with every trailing carriage return and line feed removed, and the scopes
  // its item declares; none when there is no item or its key is empty. When the keyring cannot be
  // reached, or keeps the item locked, it is the unreadable sentence (see `present`): a key may be
  // saved, so no caller may go on as if there were none.
  Result<std::optional<connector::Credential>> get(std::string_view account) const override;

 private:
  std::shared_ptr<SecretStore> store_;
};

}  // namespace noxel_core::keychain
