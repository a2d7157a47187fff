#include "sources/office_pages.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace noxel_core::office {
namespace {

constexpr std::string_view kCsvSpecial = "\n\r\",";

}  // namespace

std::string_view utf8_prefix(std::string_view s, std::size_t most) {
  if (s.size() <= most) return s;
  std::size_t keep = most;
  while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
  return s.substr(0, keep);
}

void TextBudget::take(std::string& page) {
  if (page.size() > left_) {
    page.resize(utf8_prefix(page, left_).size());
    cut_ = true;
  }
  left_ -= page.size();
}

void TextBudget::add_note(std::vector<std::string>& notes) const {
  if (cut_ && std::find(notes.begin(), notes.end(), kTextCutNote) == notes.end()) notes.emplace_back(kTextCutNote);
}

void keep_budget(DocText& doc) {
  TextBudget budget;
  for (std::string& page : doc.pages) budget.take(page);
  budget.add_note(doc.notes);
}

void add_count_note(std::vector<std::string>& notes, std::uint64_t count, std::string_view one, std::string_view many) {
  if (count == 0) return;
  notes.push_back(count == 1 ? std::string(one) : fmt::format(fmt::runtime(many), count));
}

std::string csv_cell(std::string_view s) {
  if (s.find_first_of(kCsvSpecial) == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_cell_within(std::string_view s, std::size_t most, bool& cut) {
  cut = false;
  // Only what may be copied is looked at: a text longer than the room is quoted when its part
  // within the room needs it.
  if (s.substr(0, most).find_first_of(kCsvSpecial) == std::string_view::npos) {
    const std::string_view kept = utf8_prefix(s, most);
    cut = kept.size() < s.size();
    return std::string(kept);
  }
  // Quoted: the field grows by one byte per double quote and by the two quotes around it, so no
  // more than `most` bytes of the text are looked at.
  std::string out = "\"";
  std::size_t used = 0;
  for (; used < s.size() && out.size() <= most; ++used) {
    if (s[used] == '"') out += '"';
    out += s[used];
  }
  if (used == s.size() && out.size() < most) {
    out += '"';
    return out;
  }
  cut = true;
  out.resize(utf8_prefix(out, most).size());
  return out;
}

}  // namespace noxel_core::office
