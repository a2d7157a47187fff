// Checks shared by the tests of a fixture table and of the real front end's table: every file of
// an output folder is served as built, and the policy of an HTML answer follows the table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "util/hash.hpp"

namespace noxel_app::serving_checks {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The request path of a file: its key with spaces and percent signs encoded.
inline std::string request_path(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == ' ') out += "%20";
    else if (c == '%') out += "%25";
    else out += c;
  }
  return out;
}

// The served HTML with its nonce numbers written back as placeholders, generator-added nonce
// attributes and the served marker taken out; the built HTML with nonce attributes taken out.
inline std::string undo_serving(std::string html) {
  auto marker = html.find(assets::kServedMarker);
  if (marker != std::string::npos) html.erase(marker, assets::kServedMarker.size());
  return std::regex_replace(html, std::regex(R"( nonce="[0-9A-Z_]*")"), "");
}

// The policy's directives: name -> sources.
inline std::map<std::string, std::vector<std::string>> directives(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find("; ", start);
    std::string part = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= part.size()) {
      auto space = part.find(' ', at);
      words.push_back(part.substr(at, space == std::string::npos ? std::string::npos : space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
    out[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

inline std::string script_entry(const std::string& bytes) {
  auto digest = noxel_core::hash::sha256(bytes);
  return "'sha256-" + noxel_core::hash::base64(std::string(digest.begin(), digest.end())) + "'";
}

// Every file of `dist` is in the table and served as built: other files byte for byte with a
// content type, HTML files up to their nonces and the served marker. The global hash list holds
// one entry per script file, in byte order.
inline void expect_serves_folder(const assets::Table& table, const fs::path& dist) {
  std::vector<std::string> scripts;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    std::string built = read_bytes(entry.path());
    if (key.ends_with(".js")) scripts.push_back(script_entry(built));
    auto served = assets::serve(table, content_policy(), request_path(key));
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->key, key);
    EXPECT_FALSE(served->content_type.empty()) << key;
    if (key.ends_with(".html")) {
      EXPECT_EQ(served->content_type, "text/html") << key;
      EXPECT_TRUE(served->policy) << key;
      EXPECT_EQ(undo_serving(served->body), undo_serving(built)) << key;
      EXPECT_EQ(built.find(assets::kServedMarker), std::string::npos) << key << " holds the marker as built";
    } else {
      EXPECT_FALSE(served->policy) << key;
      EXPECT_TRUE(served->body == built) << key << " is not served byte for byte";
    }
  }
  EXPECT_EQ(table.assets.size(), files);
  std::ranges::sort(scripts);
  std::vector<std::string> global;
  for (const auto& entry : table.global) {
    EXPECT_EQ(entry.kind, assets::HashEntry::Kind::Script);
    EXPECT_EQ(entry.text.size(), 53u) << entry.text;
    global.emplace_back(entry.text);
  }
  EXPECT_EQ(global, scripts);
}

// The policy of an HTML answer: 'self' and the page's hash entries in script-src, and in
// style-src 'self', 'unsafe-inline' and exactly one nonce, the one the inline styles carry.
inline void expect_page_policy(const assets::Table& table, const std::string& key) {
  auto served = assets::serve(table, content_policy(), key);
  ASSERT_TRUE(served && served->policy) << key;
  auto policy = directives(*served->policy);
  std::vector<std::string> script_src{"'self'"};
  for (const auto& entry : assets::csp_hashes(table, key)) script_src.emplace_back(entry.text);
  EXPECT_EQ(policy["script-src"], script_src) << key;
  const auto& style_src = policy["style-src"];
  ASSERT_EQ(style_src.size(), 3u) << *served->policy;
  EXPECT_EQ(style_src[0], "'self'");
  EXPECT_EQ(style_src[1], "'unsafe-inline'");
  std::smatch nonce;
  ASSERT_TRUE(std::regex_match(style_src[2], nonce, std::regex("'nonce-([0-9]+)'"))) << style_src[2];
  std::smatch attribute;
  ASSERT_TRUE(std::regex_search(served->body, attribute, std::regex(R"re(<style nonce="([0-9]+)")re"))) << key;
  EXPECT_EQ(attribute[1].str(), nonce[1].str());
  // No module script carries a nonce.
  EXPECT_FALSE(std::regex_search(served->body, std::regex(R"(<script[^>]*nonce=)")));
  // The other directives are the configured ones.
  auto configured = directives(std::string(content_policy()));
  for (const auto& [name, sources] : configured) {
    if (name != "script-src" && name != "style-src") {
      EXPECT_EQ(policy[name], sources) << name;
    }
  }
  // A new nonce on every request.
  auto again = assets::serve(table, content_policy(), key);
  ASSERT_TRUE(again && again->policy);
  EXPECT_NE(directives(*again->policy)["style-src"][2], style_src[2]);
}

}  // namespace noxel_app::serving_checks
