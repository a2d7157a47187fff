/*
 * Turns a request path into an answer from a table of compressed files. The path is mapped to a
 * key, the key is looked up by hash and the body is unpacked; an HTML page then gets its nonces,
 * marker and policy, while other files go out unchanged. One route unpacks on every call and hands
 * the bytes over, the other keeps unpacked bytes and shares them between answers. Both use the
 * same fallbacks and the same page preparation, so they differ only in who owns the bytes.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/random.hpp"
#include "util/text.hpp"

namespace noxel_app::assets {

namespace {

// Only the text is folded to lower case, and only its ASCII letters, so the suffix must be given
// in lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_html_type(std::string_view type) { return type.starts_with("text/html"); }

// Replaces every placeholder by the number; true when there was one.
bool replace_nonce(std::string& html, std::string_view placeholder, std::uint64_t number) {
  std::string text = std::to_string(number);
  bool any = false;
  // The search goes on after the inserted number, so text already put in is not scanned again.
  for (auto at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at + text.size())) {
    html.replace(at, placeholder.size(), text);
    any = true;
  }
  return any;
}

// The served marker goes right after the opening head tag, or first when there is none.
void insert_marker(std::string& html) {
  std::size_t at = 0;
  for (std::size_t from = 0; (from = html.find('<', from)) != std::string::npos; ++from) {
    std::string_view rest(html.data() + from, html.size() - from);
    // The character after the name must end it, so a header element, whose sixth character is "e",
    // is not taken for the head.
    if (rest.size() >= 5 && ends_with_ci(rest.substr(0, 5), "<head") &&
        (rest.size() == 5 || rest[5] == '>' || rest[5] == ' ' || rest[5] == '\t' || rest[5] == '\n')) {
      // Attributes are skipped by going to the tag's ">". Without one, the position stays 0 and
      // the marker goes first.
      auto close = html.find('>', from);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  html.insert(at, kServedMarker);
}

}  // namespace

const Asset* find(const Table& table, std::string_view key) {
  if (table.slots.empty()) return nullptr;
  // Masking reaches every slot only when their number is a power of two: with 8 slots the mask is
  // 7 and the low three bits of the hash choose. No second slot is probed, so the generator's seed
  // must give each key a slot of its own.
  std::size_t mask = table.slots.size() - 1;
  std::size_t slot = key_hash(key, table.seed) & mask;
  std::uint16_t entry = table.slots[slot];
  if (entry == 0) return nullptr;
  // Entry 1 is record 0, which leaves 0 free for an empty slot. The key is still compared, because
  // an unknown key can hash to a used slot.
  const Asset& asset = table.assets[entry - 1];
  return asset.key == key ? &asset : nullptr;
}

std::optional<std::string> get(const Table& table, std::string_view key) {
  const Asset* asset = find(table, key);
  if (asset == nullptr) return std::nullopt;
  // The buffer has the recorded size and the decoder gets that as its capacity. It then sets
  // decoded to the bytes it wrote, so a body that comes out short is caught as well as one that
  // does not fit.
  std::string out(asset->size, '\0');
  std::size_t decoded = out.size();
  auto result = BrotliDecoderDecompress(asset->body.size(), reinterpret_cast<const std::uint8_t*>(asset->body.data()),
                                        &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A body that does not decompress to its recorded size is a fault of the build.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset->size)
    throw std::logic_error(fmt::format("the embedded file {} does not decompress", key));
  return out;
}

std::shared_ptr<const std::string> Unpacked::body(const Asset& asset) const {
  // The record number is worked out from the address, so the asset must be an element of this
  // table, as find returns it. A copy of the record would give a meaningless index.
  const auto record = static_cast<std::size_t>(&asset - table_.assets.data());
  {
    // The lock covers only the look at the slot, so a long unpacking does not hold up threads that
    // want other files.
    std::lock_guard held(mutex_);
    if (bodies_[record]) return bodies_[record];
  }
  // Unpacked outside the lock; two threads that race for one file keep the first one's bytes.
  auto bytes = std::make_shared<const std::string>(*get(table_, asset.key));
  std::lock_guard held(mutex_);
  if (!bodies_[record]) bodies_[record] = std::move(bytes);
  return bodies_[record];
}

std::vector<HashEntry> csp_hashes(const Table& table, std::string_view key) {
  std::vector<HashEntry> out(table.global.begin(), table.global.end());
  for (const auto& page : table.pages)
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::string content_type(std::string_view key, std::string_view bytes) {
  // No suffix here is the end of another, so the order of the entries does not change the result.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [suffix, type] : kTypes)
    if (ends_with_ci(key, suffix)) return std::string(type);
  // A name that says nothing: text when the bytes hold no control characters but white space.
  for (unsigned char c : bytes.substr(0, 1024))
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return "application/octet-stream";
  // Bytes from 0x80 up pass the test, so UTF-8 text counts as text, and so does an empty file.
  // Only the first 1024 bytes are looked at.
  return "text/plain";
}

std::uint64_t random_nonce() {
  auto bytes = noxel_core::random::random_bytes(sizeof(std::uint64_t));
  if (!bytes) throw std::runtime_error("no random number for the page's nonce: " + bytes.error());
  std::uint64_t number = 0;
  std::memcpy(&number, bytes->data(), sizeof number);
  return number;
}

// Splits the policy into directives, adds the sources and joins it again in the same order, with
// single spaces. For example, "default-src 'self'; script-src 'self'" with script nonce 7 becomes
// "default-src 'self'; script-src 'self' 'nonce-7'".
std::string policy_with(std::string_view policy, std::span<const HashEntry> hashes,
                        std::optional<std::uint64_t> script_nonce, std::optional<std::uint64_t> style_nonce) {
  // The directives in order, each as its name and its sources.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  // The bound is inclusive: after a closing ";" the start equals the size, and one last pass finds
  // an empty part and leaves by the break.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    auto part = policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < part.size()) {
      while (at < part.size() && (part[at] == ' ' || part[at] == '\t')) ++at;
      std::size_t word_end = at;
      while (word_end < part.size() && part[word_end] != ' ' && part[word_end] != '\t') ++word_end;
      if (word_end > at) words.emplace_back(part.substr(at, word_end - at));
      at = word_end;
    }
    if (!words.empty()) {
      std::string name = std::move(words.front());
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto add = [&](std::string_view directive, std::string source) {
    auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == directive; });
    if (it == directives.end()) {
      directives.emplace_back(std::string(directive), std::vector<std::string>{});
      // Appending may move the vector's storage, so the iterator is taken anew.
      it = std::prev(directives.end());
    }
    // A hash that stands in both the global and the page's list is written once.
    if (std::find(it->second.begin(), it->second.end(), source) == it->second.end())
      it->second.push_back(std::move(source));
  };
  for (const auto& entry : hashes)
    add(entry.kind == HashEntry::Kind::Script ? "script-src" : "style-src", std::string(entry.text));
  if (script_nonce) add("script-src", fmt::format("'nonce-{}'", *script_nonce));
  if (style_nonce) add("style-src", fmt::format("'nonce-{}'", *style_nonce));
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

namespace {

// The record that answers a request path: the path loses a query or fragment and one trailing
// "/", is percent-decoded and loses its leading "/" ("" is "index.html"); a missing key is tried
// with ".html", then "/index.html", then the application page.
const Asset* answering_asset(const Table& table, std::string_view path) {
  // The cut comes before the decoding, so an encoded "%3F" stays part of the name and does not
  // start a query.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = noxel_core::text::percent_decode(path);
  std::string_view bare = decoded;
  if (bare.starts_with('/')) bare.remove_prefix(1);
  std::string base = bare.empty() ? std::string("/index.html") : "/" + std::string(bare);
  const Asset* asset = nullptr;
  // For "/docs/" the keys tried are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  // The last one means that an unknown path gets the application page.
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if ((asset = find(table, key)) != nullptr) break;
  }
  return asset;
}

// The answer of `asset` whose bytes are `bytes`: an HTML page gets fresh nonces, the served marker
// and its policy in a copy of its own; any other file is answered with the bytes as they are.
Response asset_answer(const Table& table, std::string_view policy, const Asset& asset,
                      std::shared_ptr<const std::string> bytes, NonceSource nonce) {
  Response response;
  response.key = std::string(asset.key);
  response.content_type = content_type(asset.key, *bytes);
  if (!is_html_type(response.content_type)) {
    response.shared = std::move(bytes);
    return response;
  }
  // The shared bytes may be the ones kept for later answers. Edited in place, they would carry
  // this request's nonces into those and hold no placeholders any more.
  response.body = *bytes;
  std::optional<std::uint64_t> script_nonce, style_nonce;
  // A nonce is drawn only when the page has its placeholder. The same number goes into the page
  // and the policy, because the browser runs a nonced script only when the two agree.
  if (response.body.find(kScriptNonce) != std::string::npos) {
    script_nonce = nonce();
    replace_nonce(response.body, kScriptNonce, *script_nonce);
  }
  if (response.body.find(kStyleNonce) != std::string::npos) {
    style_nonce = nonce();
    replace_nonce(response.body, kStyleNonce, *style_nonce);
  }
  insert_marker(response.body);
  auto hashes = csp_hashes(table, asset.key);
  response.policy = policy_with(policy, hashes, script_nonce, style_nonce);
  return response;
}

}  // namespace

std::optional<Response> serve(const Table& table, std::string_view policy, std::string_view path, NonceSource nonce) {
  const Asset* asset = answering_asset(table, path);
  if (asset == nullptr) return std::nullopt;
  // Made as a string that is not const, so that the bytes can be moved out below; the answer sees
  // them only through a pointer to const. The key was just found in the table, so get has a value
  // here.
  auto bytes = std::make_shared<std::string>(*get(table, asset->key));
  Response response = asset_answer(table, policy, *asset, bytes, nonce);
  if (response.shared) {
    // Nothing else holds these bytes: the answer takes them over.
    response.shared.reset();
    response.body = std::move(*bytes);
  }
  return response;
}

std::optional<Response> serve(const Unpacked& files, std::string_view policy, std::string_view path, NonceSource nonce) {
  const Asset* asset = answering_asset(files.table(), path);
  if (asset == nullptr) return std::nullopt;
  return asset_answer(files.table(), policy, *asset, files.body(*asset), nonce);
}

}  // namespace noxel_app::assets
