/*
 * Keeps document templates on disk as a JSON record with an optional logo picture beside it, and
 * turns a kept one into the look of an export. `check` is the gate between memory and disk: `load`
 * passes through it what `read_saved` parsed, and `save` runs it before `saved_json` writes.
 * Shared templates use the same `load`, `save` and `clear` on subfolders whose names come from
 * `slug`. `for_export` climbs from a destination to its project and joins record and logo again.
 * The folders hold all the state, so the order in which the two files are written matters.
 */
#include "documents/look.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "store/note_check.hpp"
#include "store/workspace.hpp"
#include "textsafety/guard.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/oserror.hpp"
#include "util/text.hpp"

namespace noxel_core::look {
namespace {

constexpr std::string_view kLookFile = "look.json";
constexpr std::string_view kLogoFile = "look-logo.png";
constexpr std::string_view kTemplates = "templates";

// The messages with {} are formatted through `fmt::runtime`, which skips the compile-time check.
// The number of placeholders must therefore be kept equal to the arguments by hand; too few
// arguments throw when the message is built.
constexpr std::string_view kNotFont = "{} is not a font name the files can use";
constexpr std::string_view kNotColour = "{} is not a colour as six hex digits";
constexpr std::string_view kTextSize = "the text size must be between 6 and 24 points";
constexpr std::string_view kMargin = "a margin must be at most 80 millimetres";
constexpr std::string_view kPage = "the page must be between 90 and 600 millimetres on each side";
constexpr std::string_view kFileFault = "{}: {}";
constexpr std::string_view kNoName = "give the template a name first";
constexpr std::string_view kNoSuchTemplate = "there is no such template";
constexpr std::string_view kNoFreeFolder = "there are too many shared templates of this name";

// How many "-N" folders sharing tries before it gives up.
constexpr int kMaxSuffix = 1000;

// Covers U+0000 to U+001F, DEL, and the second control block up to U+009F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Decodes whole characters before testing them. A test byte by byte would damage ordinary text:
// "É" is stored as C3 89, and 89 alone falls in the control range.
std::string without_controls(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = text::next_scalar(s, pos);
    if (!is_control(c)) text::append_utf8(out, c);
  }
  return out;
}

// Folds only A to Z, so "Goals" equals "GOALS" but "É" and "é" stay different. Comparing bytes is
// enough because folding never changes a length.
bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The style note is checked as an owner note is, because it goes to models in the same way.
Result<std::string> check_style_note(std::string_view input) { return note_check::check(input); }

std::string file_fault(std::string_view reason) { return fmt::format(fmt::runtime(kFileFault), kLookFile, reason); }

// The caller must make sure that `at + 3` lies inside `bytes`. Each byte goes through unsigned
// char because a signed char of 0x80 or more would spread its sign bit over the higher bytes. For
// example, 00 00 01 2C gives 256 + 44 = 300.
std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

// A PNG starts with an 8-byte signature, then the header chunk's length and type (4 bytes each),
// so width lies at 16 and height at 20. The minimum of 24 bytes is what keeps both reads inside
// the string. The signature itself is not tested here; `for_export` does that before it calls.
std::optional<Png> png_of(std::string bytes) {
  if (bytes.size() < 24 || bytes.size() > kMaxLogoBytes) return std::nullopt;
  const std::uint32_t width = big_endian_u32(bytes, 16);
  const std::uint32_t height = big_endian_u32(bytes, 20);
  if (width < 1 || width > kMaxLogoSide || height < 1 || height > kMaxLogoSide) return std::nullopt;
  return Png{std::move(bytes), width, height};
}

namespace {

// Letters, digits and '-' only, so a name such as ".." or "a/b" is refused before it can become
// part of a path.
bool folder_name_ok(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '-'; });
}

// Removes the file `name` of `folder` through the open folder, never through a link: 0, or the
// errno of the failure.
int remove_in(const fs::path& folder, std::string_view name) {
  // Both failures are reported through errno, which is copied into the return value before `dir`
  // is destroyed, so closing the folder cannot change it.
  auto dir = folder::Folder::open(folder);
  if (!dir) return errno;
  if (!dir->remove(name)) return errno;
  return 0;
}

}  // namespace

// ---- Checks ----

bool font_ok(std::string_view font) {
  const std::string_view trimmed = text::trim(font);
  // The length counts characters, not bytes, so a name of 64 two-byte letters still passes.
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxFont) return false;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const char32_t c = text::next_scalar(trimmed, pos);
    if (!(text::is_alphabetic(c) || text::is_numeric(c) || c == U' ' || c == U'-' || c == U'.')) return false;
  }
  return true;
}

Result<Look> checked(std::string_view font, std::string_view accent) {
  if (!font_ok(font)) return fail(fmt::format(fmt::runtime(kNotFont), text::debug_quote(font)));
  // Exactly six digits with no leading '#': "1a2b3c" passes and is kept as "1A2B3C", while
  // "#1a2b3c" has seven characters and is refused.
  if (accent.size() != 6 || !std::all_of(accent.begin(), accent.end(), is_hex))
    return fail(fmt::format(fmt::runtime(kNotColour), text::debug_quote(accent)));
  Look look = Look::defaults();
  look.font = std::string(text::trim(font));
  look.accent = std::string(accent);
  for (char& c : look.accent)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return look;
}

// Only the verdict of `checked` is used; the tidied look it builds is dropped. Fields that are not
// set break no rule.
Result<void> check_look(const Look& look) {
  TRY(checked(look.font, look.accent));
  if (look.heading_font && !font_ok(*look.heading_font))
    return fail(fmt::format(fmt::runtime(kNotFont), text::debug_quote(*look.heading_font)));
  // Written as "not inside the range" so that NaN is refused too: each comparison with NaN is
  // false, and the negation turns that into a failure. Both 6 and 24 are allowed.
  if (look.body_pt && !(*look.body_pt >= 6.0f && *look.body_pt <= 24.0f)) return fail(std::string(kTextSize));
  if (look.margins_mm && std::any_of(look.margins_mm->begin(), look.margins_mm->end(), [](auto m) { return m > 80; }))
    return fail(std::string(kMargin));
  if (look.page_mm &&
      std::any_of(look.page_mm->begin(), look.page_mm->end(), [](auto side) { return side < 90 || side > 600; }))
    return fail(std::string(kPage));
  return {};
}

namespace {

// Cleans the headings as `clean_outline` does; with `keep_blank_lines` an entry that a person left
// empty (or blank) stays as an empty line instead of being dropped.
std::vector<std::string> cleaned_headings(const std::vector<std::string>& headings, bool keep_blank_lines) {
  std::vector<std::string> out;
  for (const auto& heading : headings) {
    // Counts kept entries, blank lines included, so dropped headings do not use up the limit.
    if (out.size() >= kMaxHeadings) break;
    // Must stay a named string, because `entry` is a view into it for the rest of the pass.
    const std::string visible = guard::strip_hidden(heading).text;
    std::string_view entry = text::trim(visible);
    // Blank lines leave here, before the search for repeats, so several of them can stay in one
    // outline.
    if (entry.empty() && keep_blank_lines) {
      out.emplace_back();
      continue;
    }
    while (!entry.empty() && entry.front() == '#') entry.remove_prefix(1);
    // The second trim removes the space behind the marks: "## Goals" becomes " Goals", then
    // "Goals".
    entry = text::trim(entry);
    std::string cleaned = text::cut(without_controls(entry), kMaxHeading);
    // An entry of nothing but '#' marks ends up here and is dropped even when blank lines are
    // kept, since it was not blank at the earlier test.
    if (cleaned.empty()) continue;
    // Compares the headings after the cut, so two long ones that differ only beyond the limit
    // count as repeats, and the first stays.
    if (std::any_of(out.begin(), out.end(), [&](const std::string& kept) { return ascii_case_equal(kept, cleaned); }))
      continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

}  // namespace

std::vector<std::string> clean_outline(const std::vector<std::string>& headings) {
  return cleaned_headings(headings, false);
}

// Only the look and the style note can make this fail; the outline and the name are cleaned
// instead. A blank style is cleared without asking the note check, so having no style is not an
// error.
Result<Saved> check(const Saved& saved) {
  Saved out = saved;
  if (saved.look) TRY_VOID(check_look(*saved.look));
  out.outline = cleaned_headings(saved.outline, true);
  if (text::trim(saved.style).empty())
    out.style.clear();
  else
    out.style = TRY(check_style_note(saved.style));
  // Trims after the cut, so a cut that lands just behind a space leaves no space at the end.
  out.name = std::string(text::trim(text::cut(without_controls(saved.name), kMaxName)));
  return out;
}

// ---- JSON ----

std::string saved_json(const Saved& saved) {
  json::Ordered out = json::Ordered::object();
  out["name"] = saved.name;
  out["from_id"] = saved.from_id;
  out["from_name"] = saved.from_name;
  if (saved.look) {
    // Works on a copy, so removing the logo leaves the caller's record as it was.
    Look look = *saved.look;
    look.logo.reset();
    // The look's own record: its key order and number forms.
    out["look"] = office_export::look_ordered(look);
  } else {
    out["look"] = nullptr;
  }
  out["has_logo"] = saved.has_logo;
  // Set before the loop so that an outline without headings is still written as an array.
  out["outline"] = json::Ordered::array();
  for (const auto& heading : saved.outline) out["outline"].push_back(heading);
  out["style"] = saved.style;
  return json::pretty(out);
}

// Checks only the shape of the record. Keys that are left out keep the defaults of `Saved`, and
// the limits are applied afterwards by `load` through `check`.
Result<Saved> read_saved(std::string_view text_in) {
  const json::Value value = TRY(json::parse(text_in, {.refuse_duplicates = true}));
  Saved saved;
  TRY_VOID(json::read_record(value, "struct Saved",
                             {
                                 {"name", false, json::into(saved.name, json::read_string)},
                                 {"from_id", true, json::into(saved.from_id, json::read_string)},
                                 {"from_name", true, json::into(saved.from_name, json::read_string)},
                                 {"look", false, json::into_optional(saved.look, office_export::read_look)},
                                 {"has_logo", false, json::into(saved.has_logo, json::read_bool)},
                                 {"outline", false, json::into(saved.outline, json::read_strings)},
                                 {"style", false, json::into(saved.style, json::read_string)},
                             },
                             {.positional = false}));
  return saved;
}

// ---- Logo pictures ----

// ---- A kept template ----

Result<std::optional<Saved>> load(const fs::path& folder) {
  // Three outcomes must be kept apart by callers: a failure, success holding nothing when the file
  // does not exist, and success holding a record.
  auto bytes = fileio::read_file_if_exists(folder / kLookFile, {fileio::kSettingsBytes});
  if (!bytes) return fail(file_fault(bytes.error()));
  if (!*bytes) return std::optional<Saved>();
  if (!text::is_valid_utf8(**bytes)) return fail(file_fault(text::kNotUtf8));
  auto saved = read_saved(**bytes);
  if (!saved) return fail(file_fault(saved.error()));
  return std::optional<Saved>(TRY(check(*saved)));
}

// The logo is written before the record, so a record that says it has a logo is written only once
// the picture is in place. If writing the logo fails, the old record is left alone.
Result<void> save(const fs::path& folder, const Saved& saved, const std::optional<std::string>& logo_bytes) {
  Saved record = TRY(check(saved));
  // A logo without a look is not kept, because the logo is used only as part of a look. In that
  // case a failed removal of the old file may be ignored: the new record says there is no logo,
  // and `for_export` then does not read the file.
  const bool keep_logo = logo_bytes.has_value() && record.look.has_value();
  if (keep_logo)
    TRY_VOID(workspace::write_atomic(folder / kLogoFile, *logo_bytes));
  else
    (void)remove_in(folder, kLogoFile);
  if (record.look) record.look->logo.reset();
  // Replaces whatever the caller had set, so the flag tells what this call did.
  record.has_logo = keep_logo;
  return workspace::write_atomic(folder / kLookFile, saved_json(record));
}

// The record alone decides whether a template exists, so a logo that cannot be removed is no
// failure here. ENOENT counts as success, which makes a second call harmless.
Result<void> clear(const fs::path& folder) {
  (void)remove_in(folder, kLogoFile);
  if (const int error = remove_in(folder, kLookFile); error != 0 && error != ENOENT)
    return fail(file_fault(oserror::text(error)));
  return {};
}

std::optional<std::string> logo(const fs::path& folder) {
  auto bytes = fileio::read_file(folder / kLogoFile, {kMaxLogoBytes});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Look for_export(const fs::path& destination) {
  std::optional<fs::path> project;
  // Starts at the destination itself and climbs. An absolute path ends at the root, whose parent
  // is the root again, hence the second exit; a relative path ends when it is empty. For /a/b/out
  // the order is /a/b/out, /a/b, /a, /.
  for (fs::path at = destination; !at.empty(); at = at.parent_path()) {
    if (auto seen = fd::status(at / "project.json"); seen && S_ISREG(seen->st_mode)) {
      project = at;
      break;
    }
    if (at.parent_path() == at) break;
  }
  // The nearest project decides alone. If it has no template, or one that cannot be read, the
  // default look is used and folders further up are not asked.
  if (!project) return Look::defaults();
  auto loaded = load(*project);
  if (!loaded || !*loaded || !(*loaded)->look) return Look::defaults();
  Look look = *(*loaded)->look;
  // The picture comes only from the logo file; logo text that the record itself carried is
  // dropped.
  look.logo.reset();
  if ((*loaded)->has_logo) {
    auto bytes = logo(*project);
    if (bytes && logo_png::has_png_signature(*bytes, 4)) {
      // A pixel size from the record wins; the picture is measured only when there is none.
      // `png_of` takes its bytes by value, so `bytes` is still whole for the base64 step below.
      if (!look.logo_px) {
        if (auto png = logo_png::has_png_signature(*bytes) ? png_of(*bytes) : std::nullopt)
          look.logo_px = std::array<std::uint32_t, 2>{png->width, png->height};
      }
      look.logo = hash::base64(*bytes);
    }
  }
  // A pixel size must not go out without its picture.
  if (!look.logo) look.logo_px.reset();
  return look;
}

// Starters carry an outline and a style but no look, so a project that keeps one unchanged still
// exports with the default look.
std::vector<std::pair<std::string, Saved>> starters() {
  const auto starter = [](std::string label, std::vector<std::string> outline, std::string style) {
    Saved saved;
    // Copied here because `label` is moved into `from_name` two lines below; the order must stay.
    saved.name = label;
    saved.from_id = "starter";
    saved.from_name = std::move(label);
    saved.outline = std::move(outline);
    saved.style = std::move(style);
    return saved;
  };
  return {
      {"case_study",
       starter("Case study",
               {"Summary", "The situation", "What the evidence shows", "Options", "Recommendation",
                "Risks and how to manage them", "Next 90 days"},
               "Lead with the answer. Write for a busy executive: short sentences, one idea per paragraph, every "
               "number with its source. Write in a neutral third person.")},
      {"proposal",
       starter("Proposal",
               {"Value proposition", "Economics", "Goals", "Non-goals", "Journeys", "Requirements",
                "Acceptance criteria", "Metrics", "Rollout", "Risks"},
               "Be specific and testable: number the requirements, give each risk a likelihood and an effect, and "
               "keep goals apart from non-goals. Write as the team proposing it: we and our.")},
      {"research_brief",
       starter("Research brief",
               {"The answer", "What the sources show", "Where they disagree", "What is still unknown", "Sources"},
               "One page for a busy reader. Answer first. Keep each claim next to the source it comes from, and say "
               "plainly what the sources do not answer.")},
  };
}

// ---- Shared templates ----

std::string slug(std::string_view name) {
  // The dash is held back until another letter or digit follows, so none is written at the start
  // or for trailing characters, and a run gives just one. "Crème Brûlée 2" becomes
  // "cr-me-br-l-e-2". The result always satisfies `folder_name_ok`, so `shared_folder` and
  // `list_shared` accept it.
  const std::string lower = text::to_lower(name);
  std::string out;
  bool pending_dash = false;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(lower, pos);
    // The range test must come before the narrowing cast: "ł" is U+0142, which would shrink to
    // 0x42 and pass as the letter B.
    if (c < 0x80 && ascii_alnum(static_cast<char>(c))) {
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += lower[start];
    } else {
      pending_dash = true;
    }
  }
  if (out.size() > kMaxSlug) out.resize(kMaxSlug);  // ASCII only, so bytes are characters
  if (out.empty()) return "template";
  return out;
}

Result<fs::path> shared_folder(const fs::path& app_data, std::string_view folder_name) {
  if (!folder_name_ok(folder_name)) return fail(std::string(kNoSuchTemplate));
  fs::path folder = app_data / kTemplates / std::string(folder_name);
  if (auto seen = fd::status(folder / kLookFile); !seen || !S_ISREG(seen->st_mode))
    return fail(std::string(kNoSuchTemplate));
  return folder;
}

Result<std::string> save_shared(const fs::path& app_data, const Saved& saved,
                                const std::optional<std::string>& logo_bytes) {
  // Cleaned first, so that the folder name and the comparison below use the name as it will be
  // stored.
  const Saved record = TRY(check(saved));
  if (record.name.empty()) return fail(std::string(kNoName));
  const fs::path root = app_data / kTemplates;
  std::error_code ec;
  ec = fd::make_folders(root);
  if (ec) return fail(oserror::failed("create", root.string(), ec));
  const std::string base = slug(record.name);
  for (int n = 1; n <= kMaxSuffix; ++n) {
    // The first try has no number: "plan", then "plan-2", "plan-3" and so on.
    const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    const fs::path folder = root / name;
    // A new folder is free; an existing one is used only when it holds this very template.
    auto made = fd::make_folder(folder, fd::kDataFolder);
    if (made) {
      TRY_VOID(save(folder, record, logo_bytes));
      return name;
    }
    // Kept at once, because the calls that follow can overwrite errno.
    const int error = errno;
    // Only an existing folder lets the search go on. A plain file in the way, or another error
    // such as missing rights, ends it with that error.
    if (auto seen = fd::look(folder); error != EEXIST || !seen || !S_ISDIR(seen->st_mode))
      return fail(oserror::failed("create", folder.string(), error));
    auto there = load(folder);
    // Names are compared exactly although slugs are not: "Plan" and "plan" both give "plan", so
    // the second one shared goes to "plan-2". A folder whose record is absent or unreadable does
    // not match either and is left as it is.
    if (there && *there && (*there)->name == record.name) {
      TRY_VOID(save(folder, record, logo_bytes));
      return name;
    }
  }
  return fail(std::string(kNoFreeFolder));
}

std::vector<std::pair<std::string, Saved>> list_shared(const fs::path& app_data) {
  std::vector<std::pair<std::string, Saved>> out;
  const fs::path root = app_data / kTemplates;
  auto dir = folder::Folder::open_following(root);
  auto listed = dir ? dir->names() : fail(std::move(dir.error()));
  // A templates folder that cannot be opened or listed gives an empty list, not an error.
  if (!listed) return out;
  for (const std::string& entry : *listed) {
    const std::string name = text::valid_utf8(entry);
    if (name.starts_with('.') || !folder_name_ok(name)) continue;
    auto loaded = load(root / entry);
    // One damaged template is left out so that the others can still be listed.
    if (!loaded || !*loaded) continue;
    out.emplace_back(name, std::move(**loaded));
  }
  // Folder names first, so templates of one name always list in the same order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return text::to_lower(a.second.name) < text::to_lower(b.second.name);
  });
  return out;
}

Result<void> delete_shared(const fs::path& app_data, std::string_view folder_name) {
  // Looks the template up first, so an unsuitable or unknown name stops here before anything is
  // deleted. The two files then go before the folder that holds them.
  const fs::path folder = TRY(shared_folder(app_data, folder_name));
  TRY_VOID(clear(folder));
  auto templates = folder::Folder::open(app_data / kTemplates);
  if (!templates || !templates->remove_folder(folder_name)) return fail(oserror::failed("remove", folder.string(), errno));
  return {};
}

}  // namespace noxel_core::look
