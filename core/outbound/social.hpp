// The social queue: the posts that a social publishing plan's last step writes as Markdown, one
// heading per post ("# Post 1 · LinkedIn") with labelled lines for the text, hashtags, visual
// direction and alt text. A pure function that never fails: what it cannot place it leaves out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noxel_core::social {

struct QueuedPost {
  // The heading as written (case kept, trimmed).
  std::string heading;
  std::string text;
  // The hashtag text as written, not split into tags.
  std::string hashtags;
  std::string visual;
  std::string alt_text;
  friend bool operator==(const QueuedPost&, const QueuedPost&) = default;
};

// The posts under post headings ("Post", "Post 2", "post:1", "Post-3", ...), in order. Lines in
// fenced code blocks and under other headings are skipped.
std::vector<QueuedPost> parse_queue(std::string_view markdown);

// The post of an open heading: the text lines joined; when no line of the post carried a label,
// its loose lines are the text. Nothing when the post has no text.
std::optional<QueuedPost> finish(std::string heading, const std::vector<std::string>& text,
                                 const std::vector<std::string>& hashtags, const std::vector<std::string>& visual,
                                 const std::vector<std::string>& alt_text, const std::vector<std::string>& loose);

}  // namespace noxel_core::social
