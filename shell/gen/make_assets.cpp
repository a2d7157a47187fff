// Build-time generator of the desktop program's embedded files. Two modes:
//
//   make_assets assets DIST OUT.cpp NAME   writes the asset table of the folder DIST as the function
//                                          noxel_app::assets::NAME(): each file Brotli-compressed
//                                          (identical files share one body), an exact-key index, the
//                                          script hash list and the per-page lists of inline scripts;
//                                          inline style elements get the style-nonce placeholder.
//   make_assets icon PNG OUT.cpp NAME      writes the picture PNG (scaled to 32 x 32) as 4,096 raw
//                                          RGBA bytes, rows top to bottom, as noxel_app::NAME().
//
// The output file is only replaced when its text changes.
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"

namespace fs = std::filesystem;
namespace assets = noxel_app::assets;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == text) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  auto temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, path);
}

// A C++ string literal of any bytes, cut into lines.
std::string literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 40 == 0) out += "\"\n    \"";
    auto c = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out + "\"";
}

// A readable C++ string literal of a short text: printable ASCII as it is, the rest in octal.
std::string text_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out + "\"";
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli could not compress a file");
  out.resize(size);
  return out;
}

std::string script_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the element `name` opens at or after `from` (the "<"), or npos.
std::size_t find_tag(const std::string& html, std::string_view name, std::size_t from) {
  for (std::size_t at = html.find('<', from); at != std::string::npos; at = html.find('<', at + 1)) {
    if (at + 1 + name.size() >= html.size()) return std::string::npos;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(html[at + 1 + i]) == name[i];
    char after = html[at + 1 + name.size()];
    if (same && (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/'))
      return at;
  }
  return std::string::npos;
}

std::size_t find_ci(const std::string& text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < needle.size() && same; ++i) same = lower(text[at + i]) == needle[i];
    if (same) return at;
  }
  return std::string::npos;
}

bool has_attribute(std::string_view open_tag, std::string_view name) {
  std::string lowered;
  for (char c : open_tag) lowered.push_back(lower(c));
  for (std::size_t at = lowered.find(name); at != std::string::npos; at = lowered.find(name, at + 1)) {
    char before = lowered[at - 1];
    std::size_t end = at + name.size();
    bool starts = before == ' ' || before == '\t' || before == '\n' || before == '\r';
    bool ends = end >= lowered.size() || lowered[end] == '=' || lowered[end] == ' ' || lowered[end] == '>' ||
                lowered[end] == '/';
    if (starts && ends) return true;
  }
  return false;
}

// Puts the style-nonce placeholder on every inline style element that carries no nonce, and
// gives the hashes of the inline scripts.
std::vector<std::string> prepare_html(std::string& html) {
  for (std::size_t at = find_tag(html, "style", 0); at != std::string::npos; at = find_tag(html, "style", at + 1)) {
    auto close = html.find('>', at);
    if (close == std::string::npos) break;
    if (has_attribute(std::string_view(html).substr(at, close - at), "nonce")) continue;
    std::size_t name_end = at + 6;
    html.insert(name_end, " nonce=\"" + std::string(assets::kStyleNonce) + "\"");
  }
  std::vector<std::string> inline_scripts;
  for (std::size_t at = find_tag(html, "script", 0); at != std::string::npos; at = find_tag(html, "script", at + 1)) {
    auto close = html.find('>', at);
    if (close == std::string::npos) break;
    auto end = find_ci(html, "</script", close + 1);
    if (end == std::string::npos) break;
    auto open_tag = std::string_view(html).substr(at, close - at);
    if (has_attribute(open_tag, "src") || has_attribute(open_tag, "nonce")) continue;
    auto body = std::string_view(html).substr(close + 1, end - close - 1);
    if (!body.empty()) inline_scripts.push_back(script_hash(body));
  }
  return inline_scripts;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

struct FileEntry {
  std::string key;
  std::size_t body = 0;  // index into the bodies
  std::size_t size = 0;
};

std::string make_table(const fs::path& dist, const std::string& name) {
  if (!fs::is_directory(dist)) throw std::runtime_error(dist.string() + " is not a folder");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::vector<std::pair<std::string, fs::path>> keyed;
  for (const auto& file : files) keyed.emplace_back("/" + fs::relative(file, dist).generic_string(), file);
  std::sort(keyed.begin(), keyed.end());
  if (keyed.size() >= 0xffff) throw std::runtime_error("too many files for the table");
  if (std::none_of(keyed.begin(), keyed.end(), [](const auto& k) { return k.first == "/index.html"; }))
    throw std::runtime_error(dist.string() + " has no index.html: is the front end built?");

  std::vector<std::string> bodies;
  std::map<std::string, std::size_t> body_of;  // uncompressed bytes -> body
  std::vector<FileEntry> entries;
  std::set<std::string> global;
  std::map<std::string, std::vector<std::string>> pages;
  for (const auto& [key, path] : keyed) {
    std::string bytes = read_file(path);
    if (ends_with(key, ".html") || ends_with(key, ".htm")) pages[key] = prepare_html(bytes);
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) global.insert(script_hash(bytes));
    auto [it, fresh] = body_of.emplace(bytes, bodies.size());
    if (fresh) bodies.push_back(compress(bytes));
    entries.push_back({key, it->second, bytes.size()});
  }

  // The index: a power-of-two table at least four times the keys, and the first seed that puts
  // every key in a slot of its own.
  std::size_t slots = 1;
  while (slots < entries.size() * 4) slots *= 2;
  std::uint64_t seed = 0;
  std::vector<std::uint16_t> index;
  for (;; ++seed) {
    index.assign(slots, 0);
    bool clash = false;
    for (std::size_t i = 0; i < entries.size() && !clash; ++i) {
      auto slot = assets::key_hash(entries[i].key, seed) & (slots - 1);
      clash = index[slot] != 0;
      index[slot] = static_cast<std::uint16_t>(i + 1);
    }
    if (!clash) break;
    if (seed > 1'000'000) throw std::runtime_error("no seed gives the keys slots of their own");
  }

  std::ostringstream out;
  out << "// Made by make_assets from the front end's output folder; do not edit.\n"
      << "#include <cstdint>\n\n#include \"shell/assets.hpp\"\n\nnamespace {\n\n"
      << "using noxel_app::assets::Asset;\nusing noxel_app::assets::HashEntry;\n"
      << "using noxel_app::assets::PageHashes;\n\n";
  for (std::size_t i = 0; i < bodies.size(); ++i)
    out << "constexpr char kBody" << i << "[] =\n    " << literal(bodies[i]) << ";\n";
  out << "\nconstexpr Asset kAssets[] = {\n";
  for (const auto& e : entries)
    out << "    {" << text_literal(e.key) << ", {kBody" << e.body << ", " << bodies[e.body].size() << "}, " << e.size
        << "},\n";
  out << "};\n\nconstexpr std::uint16_t kSlots[] = {";
  for (std::size_t i = 0; i < index.size(); ++i) out << (i % 16 == 0 ? "\n    " : " ") << index[i] << ",";
  out << "\n};\n\nconstexpr HashEntry kGlobal[] = {\n";
  for (const auto& h : global) out << "    {HashEntry::Kind::Script, " << text_literal(h) << "},\n";
  if (global.empty()) out << "    {HashEntry::Kind::Script, {}},\n";
  out << "};\n\n";
  std::size_t page_number = 0;
  for (const auto& [key, hashes] : pages) {
    out << "constexpr HashEntry kPage" << page_number++ << "[] = {\n";
    for (const auto& h : hashes) out << "    {HashEntry::Kind::Script, " << text_literal(h) << "},\n";
    if (hashes.empty()) out << "    {HashEntry::Kind::Script, {}},\n";
    out << "};\n";
  }
  out << "\nconstexpr PageHashes kPages[] = {\n";
  page_number = 0;
  for (const auto& [key, hashes] : pages)
    out << "    {" << text_literal(key) << ", {kPage" << page_number++ << ", " << hashes.size() << "}},\n";
  out << "};\n\n}  // namespace\n\nnamespace noxel_app::assets {\n\n"
      << "const Table& " << name << "();\n"
      << "const Table& " << name << "() {\n"
      << "  static constexpr Table table{kAssets, kSlots, " << seed << "ull, {kGlobal, " << global.size()
      << "}, kPages};\n  return table;\n}\n\n}  // namespace noxel_app::assets\n";
  return out.str();
}

std::string make_icon(const fs::path& png, const std::string& name) {
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file_at_scale(png.c_str(), 32, 32, FALSE, &error);
  if (picture == nullptr) {
    std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("cannot read the icon " + png.string() + ": " + why);
  }
  GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(picture, FALSE, 0, 0, 0);
  g_object_unref(picture);
  if (with_alpha == nullptr || gdk_pixbuf_get_width(with_alpha) != 32 || gdk_pixbuf_get_height(with_alpha) != 32 ||
      gdk_pixbuf_get_bits_per_sample(with_alpha) != 8)
    throw std::runtime_error("the icon is not a 32 x 32 picture of 8-bit channels");
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
  int stride = gdk_pixbuf_get_rowstride(with_alpha);
  std::string rgba;
  for (int row = 0; row < 32; ++row) rgba.append(reinterpret_cast<const char*>(pixels + row * stride), 32 * 4);
  g_object_unref(with_alpha);

  std::ostringstream out;
  out << "// Made by make_assets from the 32 x 32 icon; do not edit.\n#include <cstdint>\n#include <span>\n\n"
      << "namespace noxel_app {\n\nstd::span<const std::uint8_t> " << name << "();\n"
      << "std::span<const std::uint8_t> " << name << "() {\n  static constexpr char kPixels[] =\n    "
      << literal(rgba) << ";\n"
      << "  return {reinterpret_cast<const std::uint8_t*>(kPixels), " << rgba.size() << "};\n}\n\n"
      << "}  // namespace noxel_app\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string_view(argv[1]) != "assets" && std::string_view(argv[1]) != "icon")) {
    std::fprintf(stderr, "usage: make_assets assets DIST OUT.cpp NAME | make_assets icon PNG OUT.cpp NAME\n");
    return 2;
  }
  try {
    std::string text = std::string_view(argv[1]) == "assets" ? make_table(argv[2], argv[4]) : make_icon(argv[2], argv[4]);
    write_if_changed(argv[3], text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
