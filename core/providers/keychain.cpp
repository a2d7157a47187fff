/*
 * Saves, reads and removes API keys in a secret store, under short account names. Names and
 * secrets are checked before the store is touched, and store errors become sentences a person can
 * read. Reading treats a bad account name as a key that is not there, while saving and removing
 * report it as an error. A missing key is a normal result but an unreadable keyring is a failure,
 * so callers can tell the two apart. Both changing operations first require the data folder to be
 * writable.
 */
#include "providers/keychain.hpp"

#include <fmt/format.h>

#include "store/provider.hpp"
#include "util/data_root.hpp"
#include "util/text.hpp"

namespace noxel_core::keychain {

namespace {

constexpr std::string_view kBadAccount = "that is not a key name Fernhive uses";
constexpr std::string_view kBadSecret = "That does not look like an API key. Paste the whole key, with no spaces.";
// The templates are passed through fmt::runtime, so the compiler does not check them: the number
// and order of the placeholders must match the calls by hand.
constexpr std::string_view kUnreachable = "cannot reach the keyring: {}";
constexpr std::string_view kNotKept = "The keyring did not keep the key.";
constexpr std::string_view kNotRemoved = "The keyring could not remove the key (code {}).";
constexpr std::string_view kUnreadable = "The keyring cannot be read, so a key saved for {} cannot be used: {}";

std::unexpected<std::string> unreachable(const StoreError& e) {
  return fail(fmt::format(fmt::runtime(kUnreachable), e.message));
}

// The keys Fernhive keeps besides the providers' API keys, by the names a person knows them by.
struct Known {
  std::string_view account, name;
};
constexpr Known kOtherKeys[] = {
    {"google-docs", "Google Docs"}, {"github", "GitHub"},           {"notion", "Notion"},
    {"github-write", "GitHub writes"}, {"notion-write", "Notion writes"},
};

// The sentence uses the name a person knows, so a failure on "github-write" speaks of "GitHub
// writes".
std::unexpected<std::string> unreadable(std::string_view account, const StoreError& e) {
  return fail(fmt::format(fmt::runtime(kUnreadable), key_name(account), e.message));
}

}  // namespace

// Providers are searched first and win if an account is in both lists. An unknown account is
// returned unchanged, so there is always something to show.
std::string key_name(std::string_view account) {
  for (const provider::Provider& provider : provider::Provider::all())
    if (provider.key_account() == account) return std::string(provider.display_name());
  for (const Known& known : kOtherKeys)
    if (known.account == account) return std::string(known.name);
  return std::string(account);
}

SecretStore::~SecretStore() = default;

// Accepts 1 to 40 lower-case letters, digits and hyphens, with no hyphen in front: "github-write"
// passes, "GitHub" does not.
bool valid_account(std::string_view account) {
  if (account.empty() || account.size() > 40 || account.front() == '-') return false;
  for (char c : account)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Accepts 16 to 512 characters. Nothing is trimmed, so a key pasted with a trailing line break is
// refused.
bool valid_secret(std::string_view secret) {
  if (secret.size() < 16 || secret.size() > 512) return false;
  for (char c : secret) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> scopes_from_attribute(std::string_view attribute) {
  std::vector<std::string> scopes;
  std::size_t start = 0;
  // The test includes equality so that a trailing comma gets one last pass. For "a," the second
  // pass starts at 2, the size, finds an empty piece and skips it, then moves start to 3 and ends
  // the loop.
  while (start <= attribute.size()) {
    std::size_t comma = attribute.find(',', start);
    std::size_t end = comma == std::string_view::npos ? attribute.size() : comma;
    std::string_view piece = text::trim(attribute.substr(start, end - start));
    if (!piece.empty()) scopes.emplace_back(piece);
    start = end + 1;
  }
  return scopes;
}

// The methods use the store without checking the pointer, so it must not be null.
Keychain::Keychain(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

Result<bool> Keychain::present(std::string_view account) const {
  if (!valid_account(account)) return false;
  auto found = store_->exists(account);
  if (!found) return unreadable(account, found.error());
  return *found;
}

Result<void> Keychain::save(std::string_view account, std::string_view secret) const {
  if (!valid_account(account)) return fail(std::string(kBadAccount));
  if (!valid_secret(secret)) return fail(std::string(kBadSecret));
  // A keyring kept in the data folder would be made again at its old place once the folder is
  // gone, so a program that has lost its folder changes no key either.
  TRY_VOID(data_root::writable());
  // Clear first: a plain store would sit beside an item the person added (say, one with scopes),
  // and reads could go on finding the old key.
  if (auto cleared = store_->clear(account); !cleared) return unreachable(cleared.error());
  // A keyring that answered with an error may still have kept the key; the check below decides.
  if (auto stored = store_->store(account, secret); !stored && stored.error().kind == StoreError::Unreachable)
    return unreachable(stored.error());
  // This confirms that an item exists and does not compare its secret. The clear above is what
  // keeps an old key from passing for the new one.
  auto kept = store_->exists(account);
  if (!kept) return unreachable(kept.error());
  if (!*kept) return fail(std::string(kNotKept));
  return {};
}

Result<void> Keychain::remove(std::string_view account) const {
  if (!valid_account(account)) return fail(std::string(kBadAccount));
  TRY_VOID(data_root::writable());
  auto cleared = store_->clear(account);
  if (cleared) return {};
  // An unreachable keyring gets its own sentence; any other failure reports the store's code.
  if (cleared.error().kind == StoreError::Unreachable) return unreachable(cleared.error());
  return fail(fmt::format(fmt::runtime(kNotRemoved), cleared.error().code));
}

// An empty optional means there is no key, while an empty list means there is a key with no scopes
// declared.
Result<std::optional<std::vector<std::string>>> Keychain::declared_scopes(std::string_view account) const {
  if (!valid_account(account)) return std::nullopt;
  auto item = store_->read(account);
  if (!item) return unreadable(account, item.error());
  if (!*item) return std::nullopt;
  return (*item)->scopes ? scopes_from_attribute(*(*item)->scopes) : std::vector<std::string>{};
}

Result<std::optional<connector::Credential>> Keychain::get(std::string_view account) const {
  if (!valid_account(account)) return std::nullopt;
  auto item = store_->read(account);
  if (!item) return unreadable(account, item.error());
  if (!*item) return std::nullopt;
  std::string secret = std::move((*item)->secret);
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  // A secret made up of line breaks alone counts as no key, so present can say true where this
  // returns nothing.
  if (secret.empty()) return std::nullopt;
  return connector::Credential{std::move(secret),
                               (*item)->scopes ? scopes_from_attribute(*(*item)->scopes) : std::vector<std::string>{}};
}

}  // namespace noxel_core::keychain
