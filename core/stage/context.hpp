// The step material: everything of the project a step may use (the person's requirements and
// templates, the other source files, the step's own earlier result and the results of the steps
// before and after it), each in a fenced block whose opening and closing lines carry the run's
// boundary code, within fixed size limits. Only reads: the source store, the artifact list and
// artifact files, the plan.
//
// Every count and limit is in characters (Unicode scalar values).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/plan.hpp"
#include "util/result.hpp"

namespace noxel_core::context {

namespace fs = std::filesystem;

// The sum of the kept text of all blocks of one material.
inline constexpr std::size_t kMaterialBudget = 150'000;
// The text of one source file in one block.
inline constexpr std::size_t kFileLimit = 30'000;
// The text of one step result in one block.
inline constexpr std::size_t kResultLimit = 40'000;

// One input of a step, as a step's instruction trace records it.
struct Input {
  // Sources: "requirements", "template" or "source". Step results: "previous" (the step's own),
  // "earlier" (a step it waits for) or "later" (a step that waits for it).
  std::string kind;
  std::string id;      // the source id, or the step id
  std::string label;   // "src-1 (notes.txt)", or the result label
  std::string file;    // the result's file inside artifacts/; empty for a source
  std::string sha256;  // of the source's bytes, or the artifact entry's; may be empty

  bool operator==(const Input&) const = default;
};

// {"kind", "id", "label", "file", "sha256"} in that order.
nlohmann::ordered_json to_json(const Input& input);
// An object with the five string keys (others ignored) or an array of the five strings.
Result<Input> read_input(const nlohmann::json& value);
// A JSON array of inputs.
Result<std::vector<Input>> read_inputs(const nlohmann::json& value);

struct Block {
  std::string text;
  std::size_t kept = 0;  // characters of the text kept in the block, counted before escaping
};

// What one source adds to the material. The sources come first in every step's material, in the
// same order and from the whole budget, so a source adds the same to every step of a project.
struct Share {
  std::string id;
  std::string name;
  std::size_t bytes = 0;      // the bytes of its block in the material
  std::size_t kept = 0;       // the characters of its text that the block holds
  std::size_t left = 0;       // the characters of its text that no step is given
  bool left_out = false;      // the budget was spent before it: the block holds none of its text
  bool operator==(const Share&) const = default;
};

// A step's material read once: of each source, as much of its text as a block can hold and the
// length of the rest, and the step results it may give. It can then be put together as
// `build_with` puts it, also without some of the sources, so that what removing them would leave
// is measured without reading the project again: a source taken away frees its part of the
// budget, which the sources and results after it may then take.
class Material {
 public:
  // Reads the project as `build_with` does, and fails as it does.
  static Result<Material> read(const fs::path& project, const plan::Plan& plan, std::string_view step);

  Material(Material&&) noexcept;
  Material& operator=(Material&&) noexcept;
  ~Material();

  // The material as `build_with` gives it, without the sources whose ids `without` holds.
  std::string text(std::string_view code, std::span<const std::string> without = {}) const;
  // What each source that `without` does not hold adds to that material, in material order.
  std::vector<Share> shares(std::string_view code, std::span<const std::string> without = {}) const;

 private:
  struct Parts;
  explicit Material(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// One fenced block: "<<{kind} {code} {label}>>" with the cleaned label, "[{note}]" when the note
// is not empty, the text cut to `limit` characters with every "<<" written "< <", a
// "[cut: N more characters not shown]" line when it was cut, and "<<END {code}>>" followed by an
// empty line. A limit of 0 gives the left-out form, which holds neither note nor text.
Block block_as(std::string_view kind, std::string_view code, std::string_view label, std::string_view text,
               std::size_t limit, std::string_view note);

// "{id} ({title}), by {owner}, {N} words" with the number of whitespace-separated words of the
// result.
std::string result_label(const plan::Stage& stage, std::string_view result);

// The material of a step about to run: "Boundary code for this run: {code}", an empty line, then
// the person's requirement and template files (REQ blocks), the other source files (DATA
// blocks, pages marked when a file has several), the step's own previous result, and the
// results of the steps it waits for and of those that wait for it, within the material budget;
// the empty text when there is nothing. Earlier results are the first to be left out when the
// budget runs short. Fails with the source store's, source roles' or project's error, or
// "{file}: {error}" when a stored step result cannot be read.
Result<std::string> build_with(const fs::path& project, const plan::Plan& plan, std::string_view step,
                               std::string_view code);

// The inputs `build_with` gives the step, in the same order, for its instruction trace. A step
// result that cannot be read is still listed, its label without a word count.
Result<std::vector<Input>> inputs_of(const fs::path& project, const plan::Plan& plan, std::string_view step);

// The REQ blocks of all requirement and template sources, each cut to `limit` characters, with
// no heading and no boundary line.
Result<std::string> requirements_of(const fs::path& project, std::string_view code, std::size_t limit);

// The material rebuilt from a step's recorded inputs, with notes where a source or result changed
// or is gone since the step ran. Source texts carry no page markers. Fails only with the source
// store's error or when the project cannot be opened (results are read through it).
Result<std::string> material_of(const fs::path& project, std::span<const Input> inputs, std::string_view code);

}  // namespace noxel_core::context
