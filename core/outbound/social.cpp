/*
 * Splits a Markdown queue into posts in one pass over its lines. parse_queue drops fenced lines,
 * lets headings close and open posts, and hands the other lines of an open post to take_line,
 * which sorts them into the labelled lists or the loose list of Open. close then passes those
 * lists to finish, which decides whether they make a post at all.
 */
#include "outbound/social.hpp"

#include <array>

#include "util/text.hpp"

namespace noxel_core::social {

namespace {

// The first four values index Open::lists, so they must stay 0 to 3; kNone is past the end of that
// array and must not be used as an index.
enum Section { kText, kHashtags, kVisual, kAlt, kNone };

struct Label {
  std::string_view name;
  Section section;
};

// Names are compared whole with lowercased, trimmed text, so each entry must be lowercase.
constexpr Label kLabels[] = {
    {"text", kText},     {"post", kText},     {"copy", kText},           {"post text", kText},
    {"hashtag", kHashtags}, {"hashtags", kHashtags}, {"image", kVisual}, {"visual", kVisual},
    {"visual direction", kVisual}, {"alt", kAlt}, {"alt text", kAlt},
};

// Trims the joined text only at its ends, which also removes the empty entry that a bare "Text:"
// label leaves in front of the lines after it.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return std::string(text::trim(out));
}

// Drops each "**" whether or not it has a partner; a single "*" stays, so "***a" becomes "*a".
std::string without_bold(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The title of a heading line ("#" to "######", a space, the title), or nothing.
std::optional<std::string_view> heading_title(std::string_view stripped) {
  std::size_t hashes = 0;
  while (hashes < stripped.size() && stripped[hashes] == '#') ++hashes;
  // The size test comes before the index, so a line of hashes alone is refused without reading
  // past its end.
  if (hashes < 1 || hashes > 6 || hashes >= stripped.size() || stripped[hashes] != ' ') return std::nullopt;
  return text::trim(stripped.substr(hashes + 1));
}

bool post_heading(std::string_view title) {
  std::string lower = text::to_lower(title);
  if (!lower.starts_with("post")) return false;
  if (lower.size() == 4) return true;
  char next = lower[4];
  return next == ' ' || next == '-' || next == ':' || (next >= '0' && next <= '9');
}

// Bullet characters ("*", "•", "-") removed from the start of a line.
std::string_view without_bullets(std::string_view s) {
  constexpr std::string_view bullet = "\xE2\x80\xA2";
  for (;;) {
    if (s.starts_with('*') || s.starts_with('-'))
      s.remove_prefix(1);
    else if (s.starts_with(bullet))
      s.remove_prefix(bullet.size());
    else
      return s;
  }
}

struct Open {
  std::string heading;
  std::array<std::vector<std::string>, 4> lists;
  std::vector<std::string> loose;
  Section current = kNone;
};

void close(std::optional<Open>& open, std::vector<QueuedPost>& out) {
  if (!open) return;
  auto post = finish(std::move(open->heading), open->lists[kText], open->lists[kHashtags], open->lists[kVisual],
                     open->lists[kAlt], open->loose);
  if (post) out.push_back(std::move(*post));
  open.reset();
}

// Bullet removal also eats the "**" before a bold label: "- **Text:** Hi" becomes "Text:** Hi",
// and without_bold clears the rest. Only the first colon splits, so a value may contain more.
void take_line(Open& post, std::string_view line) {
  std::string_view trimmed = text::trim(line);
  std::string cleaned = without_bold(text::trim_start(without_bullets(trimmed)));
  if (std::size_t colon = cleaned.find(':'); colon != std::string::npos) {
    std::string label = text::to_lower(text::trim(std::string_view(cleaned).substr(0, colon)));
    for (const auto& l : kLabels) {
      if (l.name != label) continue;
      post.current = l.section;
      // An empty value is stored too: it tells finish that a label was seen, which rules out the
      // loose lines as text.
      post.lists[l.section].emplace_back(text::trim(std::string_view(cleaned).substr(colon + 1)));
      return;
    }
  }
  if (trimmed.empty()) return;
  // Starts again from the trimmed line, not the cleaned one, so a list item keeps its bullet.
  std::string kept = without_bold(trimmed);
  if (post.current == kNone)
    post.loose.push_back(std::move(kept));
  else
    post.lists[post.current].push_back(std::move(kept));
}

}  // namespace

std::optional<QueuedPost> finish(std::string heading, const std::vector<std::string>& text,
                                 const std::vector<std::string>& hashtags, const std::vector<std::string>& visual,
                                 const std::vector<std::string>& alt_text, const std::vector<std::string>& loose) {
  std::string body = join(text);
  if (body.empty()) {
    if (!text.empty() || !hashtags.empty() || !visual.empty() || !alt_text.empty()) return std::nullopt;
    body = join(loose);
    if (body.empty()) return std::nullopt;
  }
  return QueuedPost{std::move(heading), std::move(body), join(hashtags), join(visual), join(alt_text)};
}

std::vector<QueuedPost> parse_queue(std::string_view markdown) {
  enum class Fence { None, Backticks, Tildes };
  std::vector<QueuedPost> out;
  std::optional<Open> open;
  Fence fence = Fence::None;
  for (std::size_t start = 0; start < markdown.size();) {
    // Without a final line feed, find gives npos; the minimum turns that into the end of the text,
    // and start then passes it and ends the loop.
    std::size_t end = std::min(markdown.find('\n', start), markdown.size());
    std::string_view line = markdown.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view stripped = text::trim_start(line);

    // Fences are handled before headings, so a heading inside one cannot end a post. The other
    // kind of marker changes nothing, and an unclosed fence hides the rest of the text.
    if (stripped.starts_with("```") || stripped.starts_with("~~~")) {
      Fence kind = stripped.starts_with("```") ? Fence::Backticks : Fence::Tildes;
      if (fence == Fence::None)
        fence = kind;
      else if (fence == kind)
        fence = Fence::None;
      continue;
    }
    if (fence != Fence::None) continue;

    // The level is not compared: even "### Notes" under "# Post 1" ends that post.
    if (auto title = heading_title(stripped)) {
      close(open, out);
      if (post_heading(*title)) {
        open.emplace();
        open->heading = std::string(*title);
      }
      continue;
    }
    if (open) take_line(*open, line);
  }
  close(open, out);
  return out;
}

}  // namespace noxel_core::social
