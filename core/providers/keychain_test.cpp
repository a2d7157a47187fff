/*
 * Tests the keychain against an in-memory store, so no real keyring is touched. Each test builds
 * its own `Fixture`, plants items or sets failure switches on the shared store, calls `Keychain`,
 * and compares the answer and the items left behind. Look-ups go through `answer` and changes
 * through `error_of`, which turn a result into a plain value that can be compared with the exact
 * sentence a person would read. One test also takes hold of a data folder, which it must let go of
 * before it ends.
 */
#include "providers/keychain.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <variant>

#include "testkit/memory_secrets.hpp"
#include "testkit/tempdir.hpp"
#include "util/data_root.hpp"

namespace noxel_core {
namespace {

using keychain::Keychain;
using keychain::StoreError;
using Strings = std::vector<std::string>;

// A key-shaped text built at run time: a prefix and `n` characters from the key alphabet.
std::string key_like(std::string_view prefix, std::size_t n) {
  // The alphabet has 65 characters and the step of 7 shares no factor with it, so every character
  // appears once before the sequence repeats. The picks begin at indexes 3, 10 and 17, giving
  // "dkr". The same arguments give the same text, which lets a test rebuild a planted key instead
  // of keeping it.
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
  std::string out(prefix);
  for (std::size_t i = 0; out.size() < prefix.size() + n; ++i) out.push_back(alphabet[(i * 7 + 3) % alphabet.size()]);
  return out;
}

// Success becomes an empty string, so comparing with an expected sentence also fails when the call
// wrongly succeeds.
std::string error_of(const Result<void>& r) { return r ? std::string() : r.error(); }

// The answer of a look-up as one comparable value: the value, or the error's sentence.
template <typename T>
std::variant<T, std::string> answer(const Result<T>& r) {
  // The value goes in the first alternative and the sentence in the second, so "no key" and "could
  // not tell" can never compare equal.
  if (r) return *r;
  return r.error();
}
using Found = std::variant<std::optional<connector::Credential>, std::string>;
using Present = std::variant<bool, std::string>;

constexpr const char* kBadAccount = "that is not a key name Fernhive uses";
constexpr const char* kBadSecret = "That does not look like an API key. Paste the whole key, with no spaces.";

// `store` must stay declared before `keys`: members are initialised in declaration order and
// `keys` takes the pointer. Both hold the same store, so a switch set through `store` after
// construction changes what `keys` meets.
struct Fixture {
  std::shared_ptr<testkit::MemorySecrets> store = std::make_shared<testkit::MemorySecrets>();
  Keychain keys{store};
};

TEST(KeychainKeys, InvalidAccountNamesNeverReachTheStore) {
  Fixture f;
  // A well-formed key of 32 bytes, so that only the account name can be the reason `save` refuses.
  std::string key = key_like("k-", 30);
  // Each name breaks one rule: upper case, an underscore, 41 bytes, a leading '-', no bytes at
  // all, a space, a non-ASCII letter, a line feed.
  for (const std::string& account : Strings{"Anthropic-api", "open_ai", std::string(41, 'a'), "-api", "", "a b",
                                           "caf\xC3\xA9", "github\n"}) {
    EXPECT_EQ(answer(f.keys.present(account)), Present(false)) << account;
    EXPECT_EQ(error_of(f.keys.save(account, key)), kBadAccount) << account;
    EXPECT_EQ(error_of(f.keys.remove(account)), kBadAccount) << account;
    EXPECT_EQ(f.keys.declared_scopes(account), std::nullopt) << account;
    EXPECT_EQ(answer(f.keys.get(account)), Found(std::nullopt)) << account;
  }
  // The look-ups answer "nothing" for a bad name, which a store holding nothing would also give;
  // the call count proves that the name was turned away first.
  EXPECT_EQ(f.store->calls(), 0);

  // The accepted side of the same limits: exactly 40 bytes passes where 41 failed above.
  EXPECT_TRUE(keychain::valid_account(std::string(40, 'a')));
  EXPECT_TRUE(keychain::valid_account("a-9"));
  EXPECT_TRUE(keychain::valid_account("github-write"));
}

// The lengths sit on both sides of each limit: 15 and 16, 512 and 513. The handwritten key is
// exactly 16 bytes and mixes both letter cases, digits and all three punctuation marks. The
// remaining rows are long enough, so each fails for one character alone: a space, a line feed, a
// non-ASCII letter or '+'.
TEST(KeychainKeys, SecretsMustLookLikeKeys) {
  struct Case {
    std::string secret;
    bool ok;
  } cases[] = {
      {key_like("", 15), false},
      {key_like("", 16), true},
      {"aZ09-._aZ09-._xy", true},
      {key_like("", 512), true},
      {key_like("", 513), false},
      {key_like("", 10) + " " + key_like("", 10), false},
      {key_like("", 20) + "\n", false},
      {key_like("", 20) + "\xC3\xA9", false},
      {key_like("", 20) + "+", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keychain::valid_secret(c.secret), c.ok) << c.secret;

  Fixture f;
  // The account is valid here, so the refusal comes from the secret, and it must come before the
  // old key could be cleared.
  EXPECT_EQ(error_of(f.keys.save("openai-api", key_like("", 15))), kBadSecret);
  EXPECT_EQ(f.store->calls(), 0);
}

TEST(KeychainKeys, SaveReplacesEveryItemOfTheAccount) {
  Fixture f;
  // Two items under one account, one with scopes: a save that replaced only one would leave an old
  // key that a later read might return.
  f.store->plant("github", key_like("old-", 20), "repo, read:org");
  f.store->plant("github", key_like("older-", 20));
  f.store->plant("notion", key_like("other-", 20));
  std::string key = key_like("new-", 30);
  ASSERT_TRUE(f.keys.save("github", key));
  // Comparing the whole list shows that both old items are gone and that the old scopes did not
  // pass to the new key.
  EXPECT_EQ(f.store->items("github"), (std::vector<keychain::StoredItem>{{key, std::nullopt}}));
  EXPECT_EQ(f.store->items("notion").size(), 1u);
  EXPECT_EQ(answer(f.keys.present("github")), Present(true));
  EXPECT_EQ(answer(f.keys.get("github")), Found(connector::Credential{key, {}}));
}

// `save` trusts a look at the store after storing, not the store's own report. A reported failure
// with the key present is success, and a key that is absent is a failure whatever was reported. An
// error while clearing is different: it ends the save before anything is stored.
TEST(KeychainKeys, SaveIsJudgedByWhetherTheKeyIsThereAfterwards) {
  std::string key = key_like("sk-", 40);
  {
    Fixture f;  // the keyring reports an error but kept the key
    f.store->store_fails = StoreError{StoreError::Refused, 2, "Cannot create an item in a locked collection"};
    f.store->store_keeps_despite_failure = true;
    EXPECT_TRUE(f.keys.save("xai-api", key));
  }
  {
    Fixture f;
    f.store->store_fails = StoreError{StoreError::Refused, 2, "Cannot create an item in a locked collection"};
    EXPECT_EQ(error_of(f.keys.save("xai-api", key)), "The keyring did not keep the key.");
  }
  {
    Fixture f;
    f.store->store_drops = true;
    EXPECT_EQ(error_of(f.keys.save("xai-api", key)), "The keyring did not keep the key.");
  }
  {
    Fixture f;
    f.store->unreachable = true;
    EXPECT_EQ(error_of(f.keys.save("xai-api", key)),
              "cannot reach the keyring: the session bus is not running");
  }
  {
    Fixture f;  // the old item could not be removed: storing beside it would leave it to be read
    f.store->plant("xai-api", key_like("old-", 20));
    f.store->clear_fails = StoreError{StoreError::Refused, 9, "Cannot delete a locked item"};
    EXPECT_EQ(error_of(f.keys.save("xai-api", key)), "cannot reach the keyring: Cannot delete a locked item");
    // One item means nothing was stored after the failed clear; going on would have left two.
    EXPECT_EQ(f.store->items("xai-api").size(), 1u);
  }
}

TEST(KeychainKeys, Remove) {
  Fixture f;
  EXPECT_TRUE(f.keys.remove("kimi-api"));  // nothing there is success
  f.store->plant("kimi-api", key_like("a-", 20));
  f.store->plant("kimi-api", key_like("b-", 20), "x");
  EXPECT_TRUE(f.keys.remove("kimi-api"));
  EXPECT_EQ(answer(f.keys.present("kimi-api")), Present(false));
  EXPECT_TRUE(f.store->items("kimi-api").empty());

  // `remove` words the two kinds of failure differently: a refusal gives the code, an unreachable
  // keyring gives the message. `save` puts the message in its sentence for both.
  f.store->clear_fails = StoreError{StoreError::Refused, 7, "Cannot delete a locked item"};
  EXPECT_EQ(error_of(f.keys.remove("kimi-api")), "The keyring could not remove the key (code 7).");
  f.store->unreachable = true;
  EXPECT_EQ(error_of(f.keys.remove("kimi-api")), "cannot reach the keyring: the session bus is not running");
}

// A keyring kept in the data folder would be made again at the folder's old place: once the
// held folder is gone, no key is saved or removed, and the keyring is not asked.
TEST(KeychainKeys, NoKeyChangesOnceTheDataFolderIsGone) {
  // The folder is held, then renamed away, to produce the state in which changes are refused.
  testkit::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  ASSERT_TRUE(data_root::hold(data));
  Fixture f;
  f.store->plant("xai-api", key_like("old-", 20));
  std::filesystem::rename(data, tmp.path() / "moved");
  const std::string saved = error_of(f.keys.save("xai-api", key_like("new-", 30)));
  ASSERT_TRUE(data_root::gone());
  EXPECT_EQ(saved, *data_root::gone());
  EXPECT_EQ(error_of(f.keys.remove("xai-api")), *data_root::gone());
  // The hold is made by free functions and not by the fixture, so it would outlast this test and
  // could make later saves fail.
  data_root::release();
  // The old key must survive: a save that cleared first and noticed the missing folder afterwards
  // would have lost it.
  EXPECT_EQ(f.store->items("xai-api"), (std::vector<keychain::StoredItem>{{key_like("old-", 20), std::nullopt}}));
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(KeychainKeys, ReadingStripsLineEndsAndReadsScopes) {
  Fixture f;
  std::string key = key_like("tok-", 24);
  // Line ends are removed only from the end, so "\rx" stays whole. The scopes text " repo ,
  // read:org,,  " splits into four pieces, of which two are empty after trimming. Trimming covers
  // tabs, line feeds and the em space. That literal is written in two parts because the 'a' after
  // \x83 would otherwise be read as another hex digit. A secret made only of line ends counts as
  // no key, even with scopes beside it.
  struct Case {
    std::string stored;
    std::optional<std::string> scopes;
    std::optional<connector::Credential> want;
  } cases[] = {
      {key + "\n", std::nullopt, connector::Credential{key, {}}},
      {key + "\r\n", std::nullopt, connector::Credential{key, {}}},
      {key + "\r\n\n\r", std::nullopt, connector::Credential{key, {}}},
      {key + "\rx", std::nullopt, connector::Credential{key + "\rx", {}}},
      {key, " repo , read:org,,  ", connector::Credential{key, {"repo", "read:org"}}},
      {key, "", connector::Credential{key, {}}},
      {key, "\xE2\x80\x83" "a\t,\nb", connector::Credential{key, {"a", "b"}}},
      {"\n\n", std::nullopt, std::nullopt},
      {"\r\n", "repo", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    f.store->plant("github-write", c.stored, c.scopes);
    EXPECT_EQ(answer(f.keys.get("github-write")), Found(c.want)) << c.stored;
    // `plant` adds an item and replaces nothing, so each row must clear the account or the next
    // one would find two.
    ASSERT_TRUE(f.keys.remove("github-write"));
  }
  EXPECT_EQ(answer(f.keys.get("github-write")), Found(std::nullopt));
}

// Three answers are kept apart: no item gives none, an item without the attribute gives an empty
// list, and an item with it gives the names.
TEST(KeychainKeys, DeclaredScopes) {
  Fixture f;
  EXPECT_EQ(f.keys.declared_scopes("notion"), std::nullopt);  // no item: none, not an empty list
  f.store->plant("notion", key_like("n-", 20));
  EXPECT_EQ(f.keys.declared_scopes("notion"), Strings{});
  ASSERT_TRUE(f.keys.remove("notion"));
  f.store->plant("notion", key_like("n-", 20), "read_content, insert_content");
  EXPECT_EQ(f.keys.declared_scopes("notion"), (Strings{"read_content", "insert_content"}));
  // Scopes are read even when the secret itself reads as empty.
  ASSERT_TRUE(f.keys.remove("notion"));
  // `get` would answer none for this secret; `declared_scopes` looks only at the attribute.
  f.store->plant("notion", "\n", "a");
  EXPECT_EQ(f.keys.declared_scopes("notion"), Strings{"a"});
}

// "No key saved" is an answer only the keyring gives: one that cannot be reached, or that keeps
// the key locked, is the sentence that says so, never "no key".
TEST(KeychainKeys, AKeyThatCannotBeReadIsAnErrorNotAMissingKey) {
  const std::string key = key_like("sk-", 30);
  const std::string no_keyring =
      "The keyring cannot be read, so a key saved for OpenAI cannot be used: the session bus is not running";
  const std::string locked =
      "The keyring cannot be read, so a key saved for OpenAI cannot be used: the collection is locked";
  // Each row sets one state of the keyring and gives the expected answers of `present` and `get`.
  // They differ for a saved key in a locked keyring, where presence is true but reading is an
  // error. A locked keyring with nothing saved is no error, as there is nothing to unlock.
  struct Case {
    const char* name;
    bool saved, unreachable, is_locked;
    Present present;
    Found found;
  } cases[] = {
      {"nothing saved", false, false, false, false, std::nullopt},
      {"saved", true, false, false, true, connector::Credential{key, {}}},
      {"saved, no keyring", true, true, false, no_keyring, no_keyring},
      {"nothing saved, no keyring", false, true, false, no_keyring, no_keyring},
      // Presence looks without unlocking; reading the key needs it.
      {"saved, locked", true, false, true, true, locked},
      {"nothing saved, locked", false, false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.saved) f.store->plant("openai-api", key);
    f.store->unreachable = c.unreachable;
    f.store->locked = c.is_locked;
    EXPECT_EQ(answer(f.keys.present("openai-api")), c.present) << c.name;
    EXPECT_EQ(answer(f.keys.get("openai-api")), c.found) << c.name;
    const auto scopes = f.keys.declared_scopes("openai-api");
    // `declared_scopes` must fail in exactly the rows where `get` does. Holding the first
    // alternative of `Found`, even an empty one, means `get` gave an answer.
    EXPECT_EQ(scopes.has_value(), std::holds_alternative<std::optional<connector::Credential>>(c.found)) << c.name;
  }
}

// Sentences name a key as the person knows it: by its provider or its service, never by the account
// it is kept under; an account Fernhive does not keep is named as it is.
TEST(KeychainKeys, KeysAreNamedAsThePersonKnowsThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"anthropic-api", "Anthropic"},   {"custom-ai-api", "your own AI service"}, {"openrouter-api", "OpenRouter"},
      {"google-docs", "Google Docs"},   {"github-write", "GitHub writes"},         {"notion", "Notion"},
      {"someone-else", "someone-else"},
  };
  for (const auto& [account, name] : cases) EXPECT_EQ(keychain::key_name(account), name) << account;
  Fixture f;
  f.store->unreachable = true;
  auto present = f.keys.present("custom-ai-api");
  ASSERT_FALSE(present);
  // Only the start is compared, because this test is about the name and not the reason that
  // follows it.
  EXPECT_TRUE(present.error().starts_with("The keyring cannot be read, so a key saved for your own AI service cannot "
                                          "be used: "))
      << present.error();
}

TEST(KeychainKeys, ServesAsTheCredentialsOfConnectors) {
  Fixture f;
  std::string key = key_like("ntn_", 40);
  ASSERT_TRUE(f.keys.save("notion", key));
  // The call goes through the base class, as a connector makes it, and so checks the override.
  const connector::Credentials& credentials = f.keys;
  EXPECT_EQ(answer(credentials.get("notion")), Found(connector::Credential{key, {}}));
  EXPECT_EQ(answer(credentials.get("github")), Found(std::nullopt));
}

// Drives `save` and `remove` into their different failures with a recognisable key and searches
// each sentence for it.
TEST(KeychainKeys, TheKeyIsNeverInAMessage) {
  std::string marker = key_like("MARKER-", 32);
  std::vector<std::string> messages;
  auto note = [&](const Result<void>& r) {
    if (!r) messages.push_back(r.error());
  };
  Fixture f;
  note(f.keys.save("Bad", marker));
  note(f.keys.save("openai-api", marker + " x"));
  note(f.keys.save("openai-api", marker + "\n"));
  f.store->store_drops = true;
  note(f.keys.save("openai-api", marker));
  // Switched off so that the next failure comes from clearing, not from the missing key.
  f.store->store_drops = false;
  f.store->clear_fails = StoreError{StoreError::Refused, 3, "refused"};
  note(f.keys.save("openai-api", marker));
  f.store->unreachable = true;
  note(f.keys.save("openai-api", marker));
  note(f.keys.remove("openai-api"));
  // `note` records failures only, so the count proves that all seven calls failed; a call that
  // succeeded would otherwise pass unnoticed.
  ASSERT_EQ(messages.size(), 7u);
  // Looking for the prefix alone also catches a message that quotes just the beginning of the key.
  for (const auto& m : messages) EXPECT_EQ(m.find("MARKER"), std::string::npos) << m;
}

}  // namespace
}  // namespace noxel_core
