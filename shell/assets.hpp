// The embedded web front end: a table of Brotli-compressed files made at build time from the front
// end's output folder, its content-security hash lists, and the serving of a request path with
// its fallbacks, content type, policy header and per-request nonces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_app::assets {

// The placeholders that the page carries in its nonce attributes; each is replaced by a fresh
// number on every request.
inline constexpr std::string_view kStyleNonce = "__FERNHIVE_STYLE_NONCE__";
inline constexpr std::string_view kScriptNonce = "__FERNHIVE_SCRIPT_NONCE__";
// Put into the head of every HTML answer, never into the built files.
inline constexpr std::string_view kServedMarker = R"(<meta name="fernhive-served" content="app">)";

struct Asset {
  std::string_view key;   // "/" + the path inside the output folder
  std::string_view body;  // Brotli
  std::size_t size = 0;   // uncompressed
};

struct HashEntry {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view text;  // "'sha256-" + Base64 + "'"
};

struct PageHashes {
  std::string_view key;
  std::span<const HashEntry> hashes;
};

// What the generator writes: the records, an open-addressing index over their keys (slot value
// = record number + 1, 0 = empty) with the seed of its hash, the global list and the page lists.
struct Table {
  std::span<const Asset> assets;
  std::span<const std::uint16_t> slots;
  std::uint64_t seed = 0;
  std::span<const HashEntry> global;
  std::span<const PageHashes> pages;
};

// The index's hash: FNV-1a over the key, started from `seed`. The generator uses the same.
constexpr std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h ^ (h >> 29);
}

// The record of exactly `key`, or none: one hash and one comparison.
const Asset* find(const Table& table, std::string_view key);

// The file's bytes, decompressed; none for a key outside the table.
std::optional<std::string> get(const Table& table, std::string_view key);

// The hash entries for an HTML key: the global list followed by the page's own.
std::vector<HashEntry> csp_hashes(const Table& table, std::string_view key);

// The content type of a file, from its name and, for names that say nothing, its bytes.
std::string content_type(std::string_view key, std::string_view bytes);

// A source of nonces; the program's draws 64 bits from the system's random source and throws
// when it gives none.
using NonceSource = std::uint64_t (*)();
std::uint64_t random_nonce();

struct Response {
  std::string key;  // the table key that answered
  std::string content_type;
  std::string body;
  // For a file that `Unpacked` serves unchanged: its kept bytes, shared with every other answer
  // (and `body` stays empty).
  std::shared_ptr<const std::string> shared;
  // For an HTML file: the policy with the hash entries and the nonces added.
  std::optional<std::string> policy;
};

// A table whose files are each unpacked once, on first use, and kept for the life of this object,
// so that a file asked for again costs no unpacking (a server answering bursts of requests for
// its largest file). Safe on several threads.
class Unpacked {
 public:
  explicit Unpacked(const Table& table) : table_(table), bodies_(table.assets.size()) {}
  const Table& table() const { return table_; }
  // The file's bytes; throws as `get` does when its body does not unpack.
  std::shared_ptr<const std::string> body(const Asset& asset) const;

 private:
  const Table& table_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const std::string>> bodies_;  // by record
};

// Serves a request path (a query or fragment is dropped): the path loses one trailing "/", is
// percent-decoded and loses its leading "/" ("" is "index.html"); a missing key is tried with
// ".html", then "/index.html", then the application page. HTML answers carry the served marker
// and fresh nonces. None only when the table lacks "/index.html"; throws when the nonce source
// gives no number (an HTML file is never served with a guessable nonce).
std::optional<Response> serve(const Table& table, std::string_view policy, std::string_view path,
                              NonceSource nonce = random_nonce);
// The same from the kept files: an HTML answer is made afresh (its nonces are new each time), any
// other file is answered with its kept bytes in `shared`.
std::optional<Response> serve(const Unpacked& files, std::string_view policy, std::string_view path,
                              NonceSource nonce = random_nonce);

// The policy with the hash entries added to `script-src` / `style-src` and the nonces, each given
// as "'nonce-N'", added to its directive unless already there.
std::string policy_with(std::string_view policy, std::span<const HashEntry> hashes,
                        std::optional<std::uint64_t> script_nonce, std::optional<std::uint64_t> style_nonce);

}  // namespace noxel_app::assets
