// Generated web pages for the HTML-to-text benchmarks, shared by the in-process benchmark and the
// program the whole-program comparison runs: one large page and many small ones, made of what real
// pages carry (a head with styles and scripts, navigation lists, headings, paragraphs with links,
// inline markup and entities, tables, comments, hidden elements and unclosed paragraphs).
// Deterministic: the same size and number give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace webtext_pages {

inline std::uint32_t next(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

inline const char* word(std::uint32_t& seed) {
  static const char* const words[] = {
      "the",    "review",  "shows",   "that",    "onboarding", "support", "tickets", "customers", "asked",
      "for",    "clearer", "pricing", "exports", "and",        "a",       "theme",   "r\xC3\xA9union",
      "caf\xC3\xA9", "\xE4\xBC\x9A\xE8\xAE\xAE", "quarter", "growth", "north", "region", "revenue", "team",
  };
  return words[next(seed) % (sizeof words / sizeof *words)];
}

inline void sentence(std::string& out, std::uint32_t& seed) {
  std::uint32_t n = 6 + next(seed) % 14;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i > 0) out += (next(seed) % 9 == 0) ? "\n      " : " ";
    std::uint32_t pick = next(seed) % 40;
    if (pick == 0) {
      out += "<a href=\"https://example.org/docs/page?id=";
      out += std::to_string(next(seed) % 1000);
      out += "&amp;lang=en\" class=\"link\">";
      out += word(seed);
      out += "</a>";
    } else if (pick == 1) {
      out += "<b>";
      out += word(seed);
      out += "</b>";
    } else if (pick == 2) {
      out += "<em class=\"note\">";
      out += word(seed);
      out += "</em>";
    } else if (pick == 3) {
      out += "&amp; &mdash; &#8217;s";
    } else {
      out += word(seed);
    }
  }
  out += ". ";
}

inline void head(std::string& out, std::uint32_t& seed) {
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Quarterly ";
  out += word(seed);
  out += " report &amp; notes</title>\n<link rel=\"stylesheet\" href=\"/site.css\">\n";
  out += "<style>\nbody { font-family: sans-serif; margin: 0 auto; max-width: 60em; }\n"
         "nav a { color: #333; } .hidden { display: none; } table td { padding: 4px; }\n</style>\n";
  out += "<script>\nwindow.dataLayer = window.dataLayer || []; function gtag(){dataLayer.push(arguments);}\n"
         "if (a < b && b > c) { gtag('js', new Date()); }\n</script>\n</head>\n<body>\n";
  out += "<nav><ul class=\"menu\"><li><a href=\"/\">Home</a></li><li><a href=\"/about\">About</a></li>"
         "<li><a href=\"/blog\">Blog</a></li></ul></nav>\n";
}

// One block of body content, roughly 1 to 2 kB.
inline void block(std::string& out, std::uint32_t& seed) {
  switch (next(seed) % 8) {
    case 0:
      out += "<h2 id=\"s";
      out += std::to_string(next(seed) % 100);
      out += "\">";
      sentence(out, seed);
      out += "</h2>\n";
      break;
    case 1:
      out += "<ul>\n";
      for (std::uint32_t i = 0, n = 3 + next(seed) % 5; i < n; ++i) {
        out += "  <li>";
        sentence(out, seed);
        out += "</li>\n";
      }
      out += "</ul>\n";
      break;
    case 2:
      out += "<table class=\"data\">\n<tr><th>Region</th><th>Revenue</th><th>Growth</th></tr>\n";
      for (std::uint32_t i = 0, n = 3 + next(seed) % 6; i < n; ++i) {
        out += "<tr><td>";
        out += word(seed);
        out += "</td><td>";
        out += std::to_string(next(seed) % 10000);
        out += "</td><td>";
        out += std::to_string(next(seed) % 100);
        out += "%</td></tr>\n";
      }
      out += "</table>\n";
      break;
    case 3:
      out += "<!-- tracking pixel and ";
      out += word(seed);
      out += " -->\n<div class=\"promo\" style=\"display:none\"><p>";
      sentence(out, seed);
      out += "</p></div>\n";
      break;
    case 4:
      out += "<p>";  // left open, as many pages do
      sentence(out, seed);
      sentence(out, seed);
      out += "\n";
      break;
    default:
      out += "<div class=\"section\"><p>";
      for (std::uint32_t i = 0, n = 2 + next(seed) % 4; i < n; ++i) sentence(out, seed);
      out += "</p></div>\n";
      break;
  }
}

// A page of at least `bytes` bytes.
inline std::string page(std::uint32_t seed, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  head(out, seed);
  out += "<main>\n<h1>Quarterly report</h1>\n";
  while (out.size() < bytes) block(out, seed);
  out += "</main>\n<footer><p>&copy; 2026 Example &bull; <a href=\"/privacy\">Privacy</a></p></footer>\n"
         "<script src=\"/app.js\"></script>\n</body>\n</html>\n";
  return out;
}

// The large page (5 MB) and the size of each small one (5 kB; 1,000 of them).
inline constexpr std::size_t kLargeBytes = 5'000'000;
inline constexpr std::size_t kSmallBytes = 5'000;
inline constexpr std::size_t kSmallCount = 1'000;

inline std::string large_page() { return page(1, kLargeBytes); }
inline std::string small_page(std::size_t i) { return page(static_cast<std::uint32_t>(1000 + i), kSmallBytes); }

}  // namespace webtext_pages
