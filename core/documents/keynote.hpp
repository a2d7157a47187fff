// The Keynote deck: one slide per section of the final deck document (title, body text, presenter
// notes), in Keynote's own theme with the project's fonts, the accent colour on titles and an
// optional logo. Keynote is driven through /usr/bin/osascript with two AppleScript programs that
// the application carries as text: a builder that creates, fills and saves the deck, and a reader
// that opens the saved deck and answers its slides' text, so the caller can compare what Keynote
// holds with what was sent.
//
// Keynote exists only on macOS: on this system `present` is false and callers never ask for the
// deck; every part that does not run Keynote works the same everywhere. The program runner is an
// interface so the build and read-back steps can be driven without Keynote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/office_export.hpp"
#include "util/result.hpp"

namespace noxel_core::keynote {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxSlides = 50;
inline constexpr std::size_t kMaxSlideText = 4'000;  // characters of each title, body and notes
inline constexpr std::size_t kMaxFontName = 100;

// The reader's separators: between the fields of a slide, and after each slide.
inline constexpr char kFieldSeparator = '\x1F';
inline constexpr char kSlideSeparator = '\x1E';

inline constexpr std::string_view kOsascript = "/usr/bin/osascript";

// ---- Sentences ----

inline constexpr std::string_view kNotKey = "a Keynote deck is saved as a .key file";
inline constexpr std::string_view kNoFolder = "the deck needs a folder";
inline constexpr std::string_view kFolderMissing = "the deck's folder does not exist";
inline constexpr std::string_view kOutsideProject = "the deck must be saved inside the project's folder";
inline constexpr std::string_view kPathTaken =
    "a file of that name is already there; a deck is never saved over a file";
inline constexpr std::string_view kSlideCount = "a deck has 1 to {} slides";
inline constexpr std::string_view kSlideText = "a slide's text is too long or has control characters";
inline constexpr std::string_view kFontName = "a font name is too long or has control characters";
inline constexpr std::string_view kLogoNotPng = "the logo must be a PNG file inside the project's folder";
inline constexpr std::string_view kCannotAsk = "Keynote could not be asked: {}";
inline constexpr std::string_view kNotAllowed =
    "Fernhive is not allowed to control Keynote. Allow it in System Settings, Privacy & Security, Automation";
inline constexpr std::string_view kBuildFailed = "Keynote could not build the deck: {}";
inline constexpr std::string_view kNotSaved = "Keynote finished but the deck was not saved";
inline constexpr std::string_view kReadFailed = "Keynote could not read the deck back";
inline constexpr std::string_view kFewerSlides = "The deck has {} of the {} slides sent";
inline constexpr std::string_view kFieldDiffers = "Slide {}: the {} is not what was sent";

// ---- The AppleScript programs ----

// The builder: argv items as `args` lays them out; answers "saved {count}".
extern const std::string_view kBuilder;
// The reader: argv item 1 is the deck path; answers the slides as `parse_read` reads them.
extern const std::string_view kReader;

// ---- Data ----

struct Slide {
  std::string title;
  std::string body;  // lines separated by line feeds
  std::string notes;

  bool operator==(const Slide&) const = default;
};

struct Logo {
  fs::path path;
  std::array<std::uint32_t, 2> px{};  // width, height

  bool operator==(const Logo&) const = default;
};

struct Style {
  std::string body_font;
  std::string title_font;
  std::optional<std::array<std::uint16_t, 3>> title_colour;  // red, green, blue, 0 to 65,535
  std::optional<Logo> logo;

  // The look's font for the body, its heading font (or font) for titles, its accent as the title
  // colour when it is six hex digits (each pair × 257), and the logo file with the look's pixel
  // size when both are there.
  static Style from_look(const office_export::Look& look, const std::optional<fs::path>& logo);

  bool operator==(const Style&) const = default;
};

// ---- Pure parts ----

// Whether Keynote can be driven on this computer: never on this system.
bool present();

// The slides of a deck document: a first slide of the title and subtitle, then one per heading of
// level 1 or 2 (content before the first such heading gets a slide under the document's title);
// other blocks add body lines or presenter notes. At most 50.
std::vector<Slide> slides_from(const office_export::Document& document);

// At most 100 characters and no control character (below U+0020, or U+007F to U+009F).
bool plain(std::string_view text);

// Whether the deck may be built: the path, its folder inside the project's folder, the slides, the
// font names and the logo, in that order; the first failure's sentence.
Result<void> check(const fs::path& deck, const fs::path& project, const std::vector<Slide>& slides, const Style& style);

// The command-line texts for osascript: "-e", the builder, then the deck path, the slide count,
// the fonts, the colour, the logo path and its placement, and each slide's title, body (line
// feeds as carriage returns) and notes.
std::vector<std::string> args(const fs::path& deck, const std::vector<Slide>& slides, const Style& style);

// The reader's answer as slides: one per non-empty piece between slide separators, its first
// three fields title, body and notes, carriage returns read as line feeds.
std::vector<Slide> parse_read(std::string_view answer);

// The differences between the slides sent and the slides read, words compared with white space
// runs made single; empty when they match.
std::vector<std::string> compare(const std::vector<Slide>& sent, const std::vector<Slide>& read);

// ---- Running osascript ----

struct Ran {
  bool succeeded = false;  // ended by itself with exit code 0
  std::string output;
  std::string error;

  bool operator==(const Ran&) const = default;
};

// Runs osascript with the given arguments and waits for it. Fails with the system's error text
// when the program cannot be started.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<Ran> run(const std::vector<std::string>& arguments) const = 0;
};

// /usr/bin/osascript with only HOME in its environment, an empty standard input, no time limit.
const Runner& osascript();

// Checks, then runs the builder; gives the deck path, or the failure's sentence.
Result<fs::path> build(const fs::path& deck, const fs::path& project, const std::vector<Slide>& slides,
                       const Style& style, const Runner& runner = osascript());

// Runs the reader over the deck; gives its slides, or the failure's sentence.
Result<std::vector<Slide>> read_back(const fs::path& deck, const Runner& runner = osascript());

}  // namespace noxel_core::keynote
