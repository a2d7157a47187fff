// The JSON forms of the document model and the reader of a stored look.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "documents/office_export.hpp"
#include "util/json.hpp"

namespace noxel_core::office_export {

Look Look::defaults() {
  Look look;
  look.font = "Helvetica Neue";
  look.accent = "3347E0";
  return look;
}

namespace {

// The double whose shortest text is the shortest text of the 32-bit value: written through the
// system's float form it gives "11.0", "10.5" or "1e20", never the digits of the widened value.
double look_float_value(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  // One byte is held back because to_chars writes no terminator and strtod needs one. The shortest
  // text of a float is far shorter than 63 characters, so the result's error code is not looked
  // at.
  auto res = std::to_chars(buf, buf + sizeof buf - 1, f);
  *res.ptr = '\0';
  // 11.1f widened directly would be about 11.10000038, while its text "11.1" read back gives the
  // double nearest 11.1, which is written as 11.1 again.
  return std::strtod(buf, nullptr);
}

template <std::size_t N>
json::Ordered look_numbers(const std::array<std::uint32_t, N>& values) {
  json::Ordered out = json::Ordered::array();
  for (auto v : values) out.push_back(v);
  return out;
}

}  // namespace

// Keys appear in the order they are added here. Unset fields up to page_mm are written as null,
// but an unset logo or logo_px leaves its key out.
json::Ordered look_ordered(const Look& look) {
  json::Ordered out = json::Ordered::object();
  out["font"] = look.font;
  out["accent"] = look.accent;
  out["heading_font"] = look.heading_font ? json::Ordered(*look.heading_font) : json::Ordered();
  out["body_pt"] = look.body_pt ? json::Ordered(look_float_value(*look.body_pt)) : json::Ordered();
  out["margins_mm"] = look.margins_mm ? look_numbers(*look.margins_mm) : json::Ordered();
  out["page_mm"] = look.page_mm ? look_numbers(*look.page_mm) : json::Ordered();
  if (look.logo) out["logo"] = *look.logo;
  if (look.logo_px) out["logo_px"] = look_numbers(*look.logo_px);
  return out;
}

namespace {

// Begins with a comma, so another member must already stand in the object. The key goes out
// unescaped and must hold nothing that JSON would escape.
void write_look_bool(std::string& out, std::string_view key, bool value) {
  out += ",\"";
  out += key;
  out += value ? "\":true" : "\":false";
}

void write_runs(std::string& out, const std::vector<Span>& runs, JsonLinks& links) {
  out.push_back('[');
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i) out.push_back(',');
    write_span(out, runs[i], links);
  }
  out.push_back(']');
}

// Checks the kind, then the length, then the elements, and returns the first failure: [1,2,3] read
// for N = 4 gives "invalid length 3, expected an array of length 4".
template <std::size_t N>
Result<std::array<std::uint32_t, N>> read_look_numbers(const json::Value& v) {
  const std::string expected = fmt::format("an array of length {}", N);
  if (!v.is_array()) return fail(json::invalid_type(v, expected));
  if (v.size() != N) return fail(json::invalid_length(v.size(), expected));
  std::array<std::uint32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = TRY(json::read_u32(v[i]));
  return out;
}

// Narrowing the f64 gives back the float that look_float_value wrote, and a whole number such as
// 12 is taken as 12.0f.
Result<float> read_look_float(const json::Value& v) { return static_cast<float>(TRY(json::read_f64(v))); }

// Must hold the same names as the table in read_look: read_look_text would accept a repeated key
// that is missing here.
constexpr std::string_view kLookFields[] = {"font",    "accent", "heading_font", "body_pt",
                                            "margins_mm", "page_mm", "logo",      "logo_px"};

}  // namespace

// The key is the address of the held target, not its text. targets_ grows only when a new address
// is seen, so its size before the push is the next free number: 0, then 1.
std::size_t JsonLinks::number(const Link& link) {
  auto [at, added] = numbers_.try_emplace(&*link, targets_.size());
  if (added) targets_.push_back(link);
  return at->second;
}

void write_span(std::string& out, const Span& span, JsonLinks& links) {
  out += "{\"text\":";
  json::write_string(out, span.text);
  write_look_bool(out, "bold", span.bold);
  write_look_bool(out, "italic", span.italic);
  write_look_bool(out, "code", span.code);
  write_look_bool(out, "strike", span.strike);
  out += ",\"link\":";
  if (span.link)
    out += std::to_string(links.number(span.link));
  else
    out += "null";
  out.push_back('}');
}

// The same keys are written whatever the kind, so a paragraph has empty rows and a table empty
// runs. Rows nest as row, cell, run.
void write_block(std::string& out, const Block& block, JsonLinks& links) {
  out += "{\"kind\":";
  json::write_string(out, block.kind);
  out += fmt::format(",\"level\":{},\"indent\":{},\"marker\":", block.level, block.indent);
  json::write_string(out, block.marker);
  out += ",\"runs\":";
  write_runs(out, block.runs, links);
  out += ",\"rows\":[";
  for (std::size_t r = 0; r < block.rows.size(); ++r) {
    if (r) out.push_back(',');
    out.push_back('[');
    for (std::size_t c = 0; c < block.rows[r].size(); ++c) {
      if (c) out.push_back(',');
      write_runs(out, block.rows[r][c], links);
    }
    out.push_back(']');
  }
  out += "]}";
}

std::string document_json(const Document& document) {
  std::string out = "{\"title\":";
  json::write_string(out, document.title);
  out += ",\"subtitle\":";
  json::write_string(out, document.subtitle);
  out += ",\"blocks\":[";
  // One set of links serves all blocks, so a number means the same target throughout the document.
  // The targets can only be written after the blocks, because numbers are given out while the
  // blocks are written.
  JsonLinks links;
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    if (i) out.push_back(',');
    write_block(out, document.blocks[i], links);
  }
  out += "],\"links\":[";
  for (std::size_t i = 0; i < links.targets().size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, *links.targets()[i]);
  }
  out += "],\"warnings\":[";
  for (std::size_t i = 0; i < document.warnings.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, document.warnings[i]);
  }
  out += "],\"look\":";
  out += look_json(document.look);
  out.push_back('}');
  return out;
}

std::string look_json(const Look& look) { return json::compact(look_ordered(look)); }

std::string look_json_pretty(const Look& look) { return json::pretty(look_ordered(look)); }

json::Value look_value(const Look& look) { return json::Value(look_ordered(look)); }

Result<Look> read_look(const json::Value& value) {
  Look look;
  // The flag marks a required field, and null leaves an optional one unset. The order of the
  // entries counts too: a look stored as an array is matched to them by position, font first.
  TRY_VOID(json::read_record(value, "struct Look",
                             {
                                 {"font", true, json::into(look.font, json::read_string)},
                                 {"accent", true, json::into(look.accent, json::read_string)},
                                 {"heading_font", false, json::into_optional(look.heading_font, json::read_string)},
                                 {"body_pt", false, json::into_optional(look.body_pt, read_look_float)},
                                 {"margins_mm", false, json::into_optional(look.margins_mm, read_look_numbers<4>)},
                                 {"page_mm", false, json::into_optional(look.page_mm, read_look_numbers<2>)},
                                 {"logo", false, json::into_optional(look.logo, json::read_string)},
                                 {"logo_px", false, json::into_optional(look.logo_px, read_look_numbers<2>)},
                             }));
  return look;
}

Result<Look> read_look_text(std::string_view text) {
  auto strict = json::parse(text, {.refuse_duplicates = true});
  if (strict) return read_look(*strict);
  // Only a known key given twice is refused; unknown keys are skipped whatever they hold.
  constexpr std::string_view prefix = "duplicate field `";
  const std::string& error = strict.error();
  if (error.starts_with(prefix)) {
    std::string_view rest = std::string_view(error).substr(prefix.size());
    // For an error that names `extra` this takes out extra, which is not a Look field, so the text
    // is parsed again with repeats allowed; for font the error is returned.
    std::string_view key = rest.substr(0, rest.find('`'));
    for (auto known : kLookFields)
      if (known == key) return std::unexpected(error);
    return read_look(TRY(json::parse(text)));
  }
  return std::unexpected(error);
}

}  // namespace noxel_core::office_export
