// Files a person takes out of the open project, all below its `exports` folder: the final client
// files (one folder per version of the finished work), the export package, client files of
// chosen steps, the run report, the decision log and the usage rows. Nothing here writes over an
// existing file: timed exports get a new name, and the final files a folder named by their
// fingerprint. Nothing here writes through a link either: a linked `exports` is refused, and the
// folders below it are made and entered relative to it, opened without following a link.
//
// The exports that parse, run the writers or run Typst read what they need under the app lock and
// make their files without it (ExportWork): everything the making reads is copied out first (the
// texts, the title, the look, the tools, the paths), so nothing it does depends on the App.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/app.hpp"
#include "app/app_internal.hpp"
#include "code/kit.hpp"
#include "documents/clientfiles.hpp"
#include "documents/look.hpp"
#include "documents/office_export.hpp"
#include "documents/typst.hpp"
#include "providers/usage.hpp"
#include "review/changelog.hpp"
#include "review/package.hpp"
#include "review/run_report.hpp"
#include "review/stored_results.hpp"
#include "textsafety/secrets.hpp"
#include "util/artifact_name.hpp"
#include "util/fd.hpp"
#include "util/fileio.hpp"
#include "util/folder.hpp"
#include "util/hash.hpp"
#include "store/workspace.hpp"
#include "util/oserror.hpp"
#include "util/staging.hpp"
#include "util/text.hpp"

// A test seam, weak and defined by nothing in the shipped program, so there it is never called:
// told, with the folder's path, when an export must wait for its turn at a folder another call is
// making.
extern "C" void noxel_export_waiting(const char* folder) __attribute__((weak));

namespace noxel_core::app {

namespace say {

constexpr std::string_view kLogBlocked = "Decision log blocked: possible secret";
constexpr std::string_view kChooseAStep = "choose a step for the document or for the deck";
constexpr std::string_view kReportNoTypst = "Run report PDF was not made: Typst is unavailable";
std::string step_without_result(std::string_view stage) { return fmt::format("the step {} has no result yet", stage); }

}  // namespace say

namespace {

// The most of a file the package's writers made (the run report's PDF, the final document and
// deck) that is read into the package: the largest file the client-file writers save.
constexpr std::size_t kMostMadeBytes = office_export::kMaxOfficeBytes;

// (kind, file-name ending) of the client files, in listing order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMadeKinds = {{
    {"word", ".docx"},
    {"sheet", ".xlsx"},
    {"pdf", ".pdf"},
    {"deck", ".pptx"},
    {"keynote", ".key"},
}};

// The open project's `exports` folder, made with its parents when missing and opened without
// following a link: a link in its place is refused, whatever it points to.
struct Exports {
  fs::path path;
  folder::Folder dir;
};
Result<Exports> exports_folder(fs::path path) {
  folder::Folder dir = TRY(staging::open_folder(path));
  return Exports{std::move(path), std::move(dir)};
}
Result<Exports> exports_folder(const flow::Studio& ledger) { return exports_folder(ledger.project().root() / "exports"); }

// How many names a timed file tries ("decision-log-{now}.md", "decision-log-{now} 2.md", …)
// before the export gives up.
constexpr int kMostTimedNames = 999;
constexpr std::string_view kNoFreeName = "too many exports of that name in the exports folder";

// Writes a timed export file whole under the first free name of "{stem}{ext}", "{stem} 2{ext}",
// …, never over an existing file; answers its path.
Result<fs::path> write_timed(const Exports& exports, std::string_view stem, std::string_view ext,
                             std::string_view bytes) {
  auto placed = staging::place_free(exports.dir, stem, ext, bytes, kMostTimedNames);
  if (placed) return exports.path / *placed;
  if (placed.error().all_taken) return fail(std::string(kNoFreeName));
  return fail(oserror::failed("write", (exports.path / placed.error().name).string(), placed.error().text));
}

constexpr std::string_view kExportNotes = "export-notes.json";
// Beside the notes of a final set whose PDF was not made for a reason of the moment, with how many
// times it was tried: a later request tries the PDF again.
constexpr std::string_view kMakeAgain = ".make-again";

// The name part of the final files' folder: the fingerprint and whether Typst was found, with
// ":presentation" while presentation mode is on, so that files made from scrubbed texts are
// never answered once the mode is off, nor the reverse.
std::string final_files_key(std::string_view fingerprint, bool typst, bool presenting) {
  std::string keyed = fmt::format("{}:pdf-{}", fingerprint, typst ? "true" : "false");
  if (presenting) keyed += ":presentation";
  return hash::sha256_hex(keyed).substr(0, 12);
}

// The notes kept beside earlier final files in the open folder `folder`; none when the file is
// missing, not a regular file, larger than a settings record or not a list of texts.
json::Value kept_export_notes(const folder::Folder& folder) {
  json::Value none = json::Value::array();
  auto bytes = folder.read(kExportNotes, fd::ReadLimit{fileio::kSettingsBytes});
  if (!bytes) return none;
  try {
    json::Value read = json::Value::parse(*bytes);
    if (!read.is_array()) return none;
    for (const auto& item : read)
      if (!item.is_string()) return none;
    return read;
  } catch (const json::Value::exception&) {
    return none;
  }
}

bool has_result_entry(const std::vector<json::Value>& records, const std::string& name) {
  return std::ranges::any_of(records, [&](const json::Value& record) {
    if (!record.is_object()) return false;
    auto named = record.find("name");
    return named != record.end() && named->is_string() && named->get<std::string>() == name;
  });
}

std::string already_exists(const fs::path& folder);

std::string package_error_text(const package::ExportError& error, const fs::path& destination) {
  return std::visit(
      [&destination](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, package::ExportError::Exists>) {
          return already_exists(destination);
        } else if constexpr (std::is_same_v<Kind, package::ExportError::NoPlan>) {
          return "NoPlan";
        } else if constexpr (std::is_same_v<Kind, package::ExportError::Secrets>) {
          std::vector<std::string> quoted;
          for (const auto& line : kind.lines) quoted.push_back(text::debug_quote(line));
          return fmt::format("Secrets([{}])", fmt::join(quoted, ", "));
        } else {
          return fmt::format("Io({})", text::debug_quote(kind.text));
        }
      },
      error.kind);
}

json::Value texts_of(const std::vector<std::string>& lines) {
  json::Value out = json::Value::array();
  for (const auto& line : lines) out.push_back(line);
  return out;
}

std::string already_exists(const fs::path& folder) {
  return fmt::format(fmt::runtime(clientfiles::kAlreadyExists), folder.string());
}

// How many times a set's PDF is tried again after Typst ran past its time; after that its note
// stands as the PDF's answer.
constexpr int kMostPdfTries = 3;

// The set in the folder `name` of `exports` (open as `kept`) whose PDF was not made for a reason of
// the moment: the set is made again in a staging folder, and only its PDF, when made this time, is
// moved into the kept set, with the new notes. The marker goes once the PDF is made or has been
// tried kMostPdfTries times.
Result<json::Value> pdf_again(const Exports& exports, const std::string& name, const folder::Folder& kept,
                              const std::function<Result<clientfiles::Files>(const fs::path& staged)>& make) {
  const fs::path folder = exports.path / name;
  int tries = 1;
  if (auto count = kept.read(kMakeAgain, fd::ReadLimit{16})) tries = std::max(1, std::atoi(count->c_str()));
  const std::string staged_name = fmt::format(".{}.partial", name);
  const fs::path staged = exports.path / staged_name;
  TRY_VOID(exports.dir.remove_tree(staged_name));
  auto made = make(staged);
  auto cleanup = [&] { (void)exports.dir.remove_tree(staged_name); };
  if (!made) {
    cleanup();
    return kept_export_notes(kept);
  }
  json::Value notes = json::Value::array();
  bool again = false;
  for (const auto& note : made->notes) {
    notes.push_back(staging::told_as(note, staged, folder));
    again = again || clientfiles::momentary_note(note);
  }
  auto staged_dir = exports.dir.folder(staged_name);
  for (const auto& file : made->made) {
    if (file.kind != "pdf" || !staged_dir) continue;
    (void)staged_dir->rename(file.path.filename().string(), kept, file.path.filename().string(), folder::Existing::Refuse);
  }
  cleanup();
  (void)kept.replace(kExportNotes, notes.dump());
  if (!again || tries + 1 > kMostPdfTries) (void)kept.remove(kMakeAgain);
  else (void)kept.replace(kMakeAgain, std::to_string(tries + 1));
  return notes;
}

// The notes of the final files in the folder `name` of `exports`, making the set first when that
// folder holds none. A set is made by `make` in a hidden staging folder beside it and moved into
// place in one step together with its notes, so a "final-{key}" folder always holds a whole set:
// one cut short by a crash is never listed as made, and the next request makes it again. A folder
// that holds the notes is a whole set, even when none of its files could be made.
Result<json::Value> final_set(const Exports& exports, const std::string& name,
                              const std::function<Result<clientfiles::Files>(const fs::path& staged)>& make) {
  const fs::path folder = exports.path / name;
  if (auto st = exports.dir.look(name)) {
    if (S_ISLNK(st->st_mode)) return fail(staging::linked_folder(folder));
    if (S_ISDIR(st->st_mode)) {
      auto kept = exports.dir.folder(name);
      // A set whose PDF was not made for a reason of the moment (Typst past its time on a busy
      // machine) gets its PDF at a later request: the files already there stay as they are (the
      // person may have opened and changed them).
      if (kept && kept->look(kMakeAgain)) return pdf_again(exports, name, *kept, make);
      if (kept && (kept->look(kExportNotes) || !made_files(folder).empty())) return kept_export_notes(*kept);
    }
    (void)exports.dir.remove_folder(name);  // only an empty folder goes
    if (exports.dir.look(name)) return fail(already_exists(folder));
  }
  const fs::path staged = exports.path / fmt::format(".{}.partial", name);
  if (auto cleared = staging::remove_tree(staged); !cleared) return fail(staging::told_as(cleared.error(), staged, folder));
  auto placed = [&]() -> Result<json::Value> {
    const auto made = TRY(make(staged));
    json::Value notes = json::Value::array();
    bool again = false;
    for (const auto& note : made.notes) {
      notes.push_back(staging::told_as(note, staged, folder));
      again = again || clientfiles::momentary_note(note);
    }
    TRY_VOID(staging::write_new(staged, kExportNotes, notes.dump()));
    if (again) TRY_VOID(staging::write_new(staged, kMakeAgain, "1"));
    auto moved = staging::move_into_place(staged, folder);
    if (!moved)
      return fail(moved.error().exists ? already_exists(folder)
                                       : oserror::failed("create", folder.string(), moved.error().text));
    return notes;
  }();
  if (!placed) {
    (void)staging::remove_tree(staged);
    // The staging folder stands for the final one: a failure names the folder the person knows.
    return fail(staging::told_as(placed.error(), staged, folder));
  }
  return placed;
}

// The open items of the final texts, each text's joined by a blank line.
std::string open_items(const FinishedWork& work) {
  std::vector<std::string> still_open;
  for (const auto* text_of : {&work.document, &work.deck}) {
    if (!*text_of) continue;
    std::string items = clientfiles::still_open(**text_of);
    if (!items.empty()) still_open.push_back(std::move(items));
  }
  return fmt::format("{}", fmt::join(still_open, "\n\n"));
}

// The step that answers `answer`: the files lie in the project the work began in, whichever project
// is open now.
ExportWork::Step answered(json::Value answer) {
  return [answer = std::move(answer)](App&) -> Result<json::Value> { return answer; };
}

// A staging folder that is removed when the last step holding it goes, unless it was moved into
// place: what a refused or dropped export made never stays behind.
// It is removed through the folder that held it when it was made, so a project renamed or moved
// meanwhile keeps none of it either.
class StagedFolder {
 public:
  explicit StagedFolder(fs::path path) : path_(std::move(path)) {
    if (auto held = folder::Folder::open(path_.parent_path())) parent_.emplace(std::move(*held));
  }
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  ~StagedFolder() {
    if (placed_) return;
    if (parent_) (void)parent_->remove_tree(path_.filename().string());
    else (void)staging::remove_tree(path_);
  }
  const fs::path& path() const { return path_; }
  void placed() { placed_ = true; }

 private:
  fs::path path_;
  std::optional<folder::Folder> parent_;
  bool placed_ = false;
};

// The step that moves the staged folder into place at `destination`, in the project the work began
// in whichever project is open now, and answers `answer`; when the move fails the staged folder
// goes.
ExportWork::Step place_made(std::shared_ptr<StagedFolder> staged, fs::path destination, json::Value answer,
                               std::shared_ptr<void> reserved = nullptr) {
  return [staged = std::move(staged), destination = std::move(destination), answer = std::move(answer),
          reserved = std::move(reserved)](App&) -> Result<json::Value> {
    auto moved = staging::move_into_place(staged->path(), destination);
    if (!moved)
      return fail(moved.error().exists ? already_exists(destination)
                                       : oserror::failed("create", destination.string(), moved.error().text));
    staged->placed();
    return answer;
  };
}

// The files a call made in `staged`, as they are named once that folder is `destination`.
json::Value files_at(const clientfiles::Files& made, const fs::path& destination) {
  json::Value files = json::Value::array();
  for (const auto& file : made.made)
    files.push_back(json::Value{{"kind", file.kind}, {"path", text::valid_utf8((destination / file.path.filename()).string())}});
  return files;
}

// How many final sets whose texts were refused are remembered before the list starts over.
constexpr std::size_t kMostRefusedSets = 64;

}  // namespace

// The turns of the folders being made now, the names chosen for exports not yet placed, and the
// final sets whose texts were refused (a text's refusal is its own: the same texts are refused
// again, so they are not parsed again; a refusal of the moment, a reader that could not start or
// died, is not kept).
struct ExportsInProgress {
  std::mutex mutex;
  std::condition_variable freed;
  std::set<std::string> busy;
  std::set<std::string> reserved;
  std::map<std::string, std::string> refused;

  // The name chosen for a timed export until it is placed or dropped.
  class Reservation {
   public:
    Reservation(std::shared_ptr<ExportsInProgress> owner, fs::path path) : owner_(std::move(owner)), path_(std::move(path)) {}
    ~Reservation() {
      std::lock_guard held(owner_->mutex);
      owner_->reserved.erase(path_.string());
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    const fs::path& path() const { return path_; }

   private:
    std::shared_ptr<ExportsInProgress> owner_;
    fs::path path_;
  };

  // The first free name of "{stem}", "{stem} 2", … in `exports`: no entry of that name (nor its
  // staging folder) is there and no export not yet placed chose it. Held for the caller until its
  // reservation goes, so two exports of one second never take the same name.
  static Result<std::shared_ptr<Reservation>> reserve(const std::shared_ptr<ExportsInProgress>& self,
                                                      const Exports& exports, const std::string& stem) {
    std::lock_guard held(self->mutex);
    for (int n = 1; n <= kMostTimedNames; ++n) {
      const std::string name = n == 1 ? stem : fmt::format("{} {}", stem, n);
      const fs::path path = exports.path / name;
      if (self->reserved.contains(path.string())) continue;
      if (exports.dir.look(name) || exports.dir.look(name + ".partial") || exports.dir.look("." + name + ".partial"))
        continue;
      self->reserved.insert(path.string());
      return std::make_shared<Reservation>(self, path);
    }
    return fail(std::string(kNoFreeName));
  }

  // Holds the turn of one folder for its life.
  class Turn {
   public:
    Turn(ExportsInProgress& owner, std::string folder) : owner_(owner), folder_(std::move(folder)) {
      std::unique_lock held(owner_.mutex);
      if (owner_.busy.contains(folder_) && noxel_export_waiting) noxel_export_waiting(folder_.c_str());
      owner_.freed.wait(held, [&] { return !owner_.busy.contains(folder_); });
      owner_.busy.insert(folder_);
    }
    ~Turn() {
      {
        std::lock_guard held(owner_.mutex);
        owner_.busy.erase(folder_);
      }
      owner_.freed.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ExportsInProgress& owner_;
    std::string folder_;
  };

  std::optional<std::string> refusal(const std::string& folder) {
    std::lock_guard held(mutex);
    auto found = refused.find(folder);
    if (found == refused.end()) return std::nullopt;
    return found->second;
  }
  void remember_refusal(const std::string& folder, std::string sentence) {
    std::lock_guard held(mutex);
    if (refused.size() >= kMostRefusedSets) refused.clear();
    refused[folder] = std::move(sentence);
  }
};

Result<json::Value> ExportWork::run(const Locked& locked) && {
  if (answer_) return std::move(*answer_);
  // Placing is part of the turn, so the next call for the same folder finds it made; what was
  // staged and not placed goes with `finish`, still within the turn.
  ExportsInProgress::Turn turn(*exporting_, folder_);
  const Step finish = TRY(make_());
  return locked(finish);
}

json::Value made_files(const fs::path& folder) {
  std::vector<std::string> names;
  if (auto dir = folder::Folder::open_following(folder))
    for (const std::string& name : dir->names().value_or(std::vector<std::string>{}))
      names.push_back(text::valid_utf8(name));
  json::Value listed = json::Value::array();
  for (const auto& [kind, ending] : kMadeKinds) {
    auto found = std::ranges::find_if(
        names, [ending](const std::string& name) { return name.ends_with(ending) && !name.starts_with("~$"); });
    if (found == names.end()) continue;
    listed.push_back(json::Value{{"kind", kind}, {"path", text::valid_utf8((folder / *found).string())}});
  }
  return listed;
}

clientfiles::Tools App::file_tools(const clientfiles::Tools& found) const {
  clientfiles::Tools tools;
  tools.typst = found.typst;
  if (!found.keynote || !studio) return tools;
  const auto& plan = studio->plan();
  const auto& approval = studio->approval();
  if (!plan || !plan->keynote || !approval) return tools;
  auto hash = studio->approval_hash();
  tools.keynote = hash && *hash == approval->hash;
  return tools;
}

namespace {

std::shared_ptr<ExportsInProgress> exports_in_progress(App& app) {
  if (!app.exporting) app.exporting = std::make_shared<ExportsInProgress>();
  return app.exporting;
}

// The work run at once by a caller that holds the App.
Result<json::Value> run_holding(App& app, Result<ExportWork> work) {
  if (!work) return fail(std::move(work).error());
  return std::move(*work).run([&app](const ExportWork::Step& step) { return step(app); });
}

}  // namespace

Result<ExportWork> App::begin_final_files(const clientfiles::Tools& tools) {
  json::Value answer{{"files", json::Value::array()}, {"notes", json::Value::array()}, {"open", ""}};
  if (!studio) return fail(std::string(kNoProject));
  const auto records = TRY(studio->project().artifacts());
  const auto& plan = studio->plan();
  if (!plan) return ExportWork(std::move(answer));
  for (const auto& stage : plan->stages)
    if (!has_result_entry(records, artifact_name(stage.id))) return ExportWork(std::move(answer));
  FinishedWork work = TRY(finished_work());
  if (!work.document && !work.deck) return ExportWork(std::move(answer));
  const std::string name =
      fmt::format("final-{}", final_files_key(work.fingerprint, tools.typst.has_value(), presentation.has_value()));
  const fs::path exports_path = studio->project().root() / "exports";
  const fs::path folder = exports_path / name;
  std::shared_ptr<ExportsInProgress> shared = exports_in_progress(*this);
  ExportWork::Make make = [shared, exports_path, name, folder, title = open.value_or(""), work = std::move(work),
                           tools = file_tools(tools),
                           look = look::for_export(studio->project().root())]() -> Result<ExportWork::Step> {
    if (auto refused = shared->refusal(folder.string())) return fail(std::move(*refused));
    const Exports exports = TRY(exports_folder(exports_path));
    bool text_refused = false;
    auto notes = final_set(exports, name, [&](const fs::path& staged) -> Result<clientfiles::Files> {
      auto prepared = clientfiles::prepare(title, "", work.document, work.deck);
      if (!prepared) {
        text_refused = true;
        return fail(std::move(prepared).error());
      }
      return clientfiles::write(tools, staged, *prepared, look);
    });
    if (!notes) {
      if (text_refused && clientfiles::texts_own_refusal(notes.error())) shared->remember_refusal(folder.string(), notes.error());
      return fail(std::move(notes).error());
    }
    json::Value made{{"files", made_files(folder)}, {"notes", std::move(*notes)}, {"open", open_items(work)}};
    return answered(std::move(made));
  };
  return ExportWork(std::move(shared), folder.string(), std::move(make));
}

Result<json::Value> App::final_files(const clientfiles::Tools& tools) { return run_holding(*this, begin_final_files(tools)); }

Result<ExportWork> App::begin_export_package(std::string_view run_instructions, const clientfiles::Tools& tools,
                                             std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  std::shared_ptr<ExportsInProgress> shared = exports_in_progress(*this);
  const Exports opened = TRY(exports_folder(*studio));
  const fs::path exports_path = opened.path;
  const std::shared_ptr<ExportsInProgress::Reservation> reserved =
      TRY(ExportsInProgress::reserve(shared, opened, fmt::format("package-{}", now)));
  const fs::path destination = reserved->path();
  // The journal is read once: the report, the decision log and the package's records share it.
  TRY_VOID(studio->catch_up());
  const std::vector<journal::Event> events = TRY(studio->journal().events_since(0));
  // The stored results are read once for the report, its decision log and the package; the
  // report holds the decision log, and both go into the package as they were made and scanned.
  const stored_results::StoredResults results(studio->project());
  run_report::Checked report = TRY(run_report::checked_parts(*studio, events, now, results));
  const auto& listed = results.list();
  if (!listed) return fail(listed.error());
  const std::vector<json::Value>& records = *listed;
  const auto& plan = studio->plan();
  const std::optional<std::string> final_id = plan ? package::final_step(*plan, records) : std::nullopt;
  json::Value final_title = nullptr;
  if (plan && final_id)
    for (const auto& stage : plan->stages)
      if (stage.id == *final_id) final_title = stage.title;
  FinishedWork work = TRY(finished_work());

  package::Extras extras;
  extras.run_text = std::string(run_instructions);
  const fs::path folder = studio->project().root();
  const fs::path prototype = kit::folder(folder);
  const fs::path code = folder / "code";
  const auto inside_code = [&] {
    auto rel = prototype.lexically_relative(code);
    return !rel.empty() && *rel.begin() != "..";
  };
  const auto is_folder = [](const fs::path& path) {
    auto seen = fd::status(path);
    return seen && S_ISDIR(seen->st_mode);
  };
  if (is_folder(prototype) && !inside_code()) extras.prototype = prototype;
  if (is_folder(code)) extras.code = code;
  const std::string report_text = report.text;
  extras.report = std::move(report.text);
  extras.report_findings = std::move(report.findings);
  extras.decision_log = std::move(report.decision_log);
  auto gathered = package::gather(*studio, events, destination, std::move(extras), now, results);
  if (!gathered) return fail(package_error_text(gathered.error(), destination));

  ExportWork::Make make = [reserved, exports_path, destination, report_text, work = std::move(work), final_title,
                           title = open.value_or(""), tools = file_tools(tools), look = look::for_export(folder),
                           gathered = std::make_shared<package::Gathered>(std::move(*gathered))]() -> Result<ExportWork::Step> {
    const Exports exports = TRY(exports_folder(exports_path));
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, std::string>> extra_files;
    if (!tools.typst) {
      notes.emplace_back(say::kReportNoTypst);
    } else {
      const std::string work_name = fmt::format(".report-{}", destination.filename().string());
      const fs::path work_folder = exports.path / work_name;
      // The work folder stands for the package: a failure in it is told as one of the package.
      auto as_package = [&](std::string message) { return staging::told_as(std::move(message), work_folder, destination); };
      // Inside `exports` as it was opened, and never an existing folder.
      if (auto made = exports.dir.make_folder(work_name, fd::kDataFolder); !made)
        return fail(oserror::failed("create", destination.string(), errno));
      const fs::path pdf = work_folder / "Run report.pdf";
      auto rendered = typst::render(*tools.typst, typst::markdown_to_typst(run_report::printed(report_text)),
                                    work_folder / "typst", pdf);
      if (rendered) {
        auto bytes = fileio::read_file(pdf, {kMostMadeBytes});
        if (!bytes) {
          (void)staging::remove_tree(work_folder);
          return fail(as_package(oserror::failed("read", pdf.string(), bytes.error())));
        }
        extra_files.emplace_back("Run report.pdf", std::move(*bytes));
      } else {
        notes.push_back(as_package(fmt::format("Run report PDF was not made: {}", rendered.error())));
      }
      if (auto removed = staging::remove_tree(work_folder); !removed) return fail(as_package(removed.error()));
    }
    if (work.document || work.deck) {
      const fs::path work_folder = exports.path / fmt::format(".final-{}", destination.filename().string());
      auto made = [&]() -> Result<clientfiles::Files> {
        const auto prepared = TRY(clientfiles::prepare(title, "", work.document, work.deck));
        return clientfiles::write(tools, work_folder, prepared, look);
      }();
      if (!made) {
        notes.push_back(staging::told_as(fmt::format("The Word, PDF, and deck files were not made: {}", made.error()),
                                         work_folder, destination));
      } else {
        for (const auto& note : made->notes) notes.push_back(staging::told_as(note, work_folder, destination));
        for (const auto& file : made->made) {
          std::string extension = file.path.extension().string();
          if (!extension.empty()) extension.erase(0, 1);
          if (extension.empty() || !text::is_valid_utf8(extension)) extension = "bin";
          const std::string_view label = file.kind == "deck" ? "deck" : "document";
          auto bytes = fileio::read_file(file.path, {kMostMadeBytes});
          if (!bytes) continue;
          extra_files.emplace_back(fmt::format("Final {}.{}", label, extension), std::move(*bytes));
        }
      }
      (void)staging::remove_tree(work_folder);
    }
    auto staged = std::make_shared<StagedFolder>(package::staging_folder(destination));
    auto manifest = package::stage(std::move(*gathered), std::move(extra_files), destination);
    if (!manifest) return fail(package_error_text(manifest.error(), destination));
    json::Value answer = json::Value::object();
    answer["path"] = text::valid_utf8(destination.string());
    answer["files"] = manifest->files.size();
    answer["final"] = final_title;
    answer["notes"] = texts_of(notes);
    answer["warnings"] = texts_of(manifest->warnings);
    answer["broken_links"] = texts_of(manifest->broken_links);
    answer["missing"] = texts_of(manifest->missing);
    answer["incomplete"] = texts_of(manifest->incomplete);
    return ExportWork::Step([staged, destination, answer = std::move(answer)](App&) -> Result<json::Value> {
      if (auto placed = package::place(destination); !placed) return fail(package_error_text(placed.error(), destination));
      staged->placed();
      return answer;
    });
  };
  return ExportWork(std::move(shared), destination.string(), std::move(make));
}

Result<json::Value> App::export_package(std::string_view run_instructions, const clientfiles::Tools& tools,
                                        std::uint64_t now) {
  return run_holding(*this, begin_export_package(run_instructions, tools, now));
}

Result<ExportWork> App::begin_export_client_files(const std::optional<std::string>& document_step,
                                                  const std::optional<std::string>& deck_step, std::string_view subtitle,
                                                  const clientfiles::Tools& tools, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const auto records = TRY(studio->project().artifacts());
  auto text_of = [&](const std::string& stage) -> Result<std::string> {
    const auto file = newest_result_file(records, artifact_name(stage));
    if (!file) return fail(say::step_without_result(stage));
    return read_artifact(*file);
  };
  std::optional<std::string> document;
  std::optional<std::string> deck;
  if (document_step) document = TRY(text_of(*document_step));
  if (deck_step) deck = TRY(text_of(*deck_step));
  if (!document_step && !deck_step) return fail(std::string(say::kChooseAStep));
  const fs::path exports_path = studio->project().root() / "exports";
  const std::string stem = fmt::format("client-{}", now);
  std::shared_ptr<ExportsInProgress> shared = exports_in_progress(*this);
  ExportWork::Make make = [shared, exports_path, stem, title = open.value_or(""), subtitle = std::string(subtitle),
                           document = std::move(document), deck = std::move(deck), tools = file_tools(tools),
                           look = look::for_export(studio->project().root())]() -> Result<ExportWork::Step> {
    const auto prepared = TRY(clientfiles::prepare(title, subtitle, document, deck));
    // A linked `exports` is refused after the texts' own checks.
    const Exports exports = TRY(exports_folder(exports_path));
    const auto reserved = TRY(ExportsInProgress::reserve(shared, exports, stem));
    const fs::path destination = reserved->path();
    const std::string name = destination.filename().string();
    auto staged = std::make_shared<StagedFolder>(exports.path / fmt::format(".{}.partial", name));
    if (auto cleared = staging::remove_tree(staged->path()); !cleared)
      return fail(staging::told_as(cleared.error(), staged->path(), destination));
    const auto made = clientfiles::write(tools, staged->path(), prepared, look);
    if (!made) return fail(staging::told_as(made.error(), staged->path(), destination));
    json::Value notes = json::Value::array();
    for (const auto& note : made->notes) notes.push_back(staging::told_as(note, staged->path(), destination));
    json::Value answer{{"files", files_at(*made, destination)},
                       {"folder", text::valid_utf8(destination.string())},
                       {"notes", std::move(notes)}};
    return place_made(std::move(staged), destination, std::move(answer), reserved);
  };
  return ExportWork(std::move(shared), (exports_path / stem).string(), std::move(make));
}

Result<json::Value> App::export_client_files(const std::optional<std::string>& document_step,
                                             const std::optional<std::string>& deck_step, std::string_view subtitle,
                                             const clientfiles::Tools& tools, std::uint64_t now) {
  return run_holding(*this, begin_export_client_files(document_step, deck_step, subtitle, tools, now));
}

Result<ExportWork> App::begin_export_run_report(const clientfiles::Tools& tools, std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const fs::path exports_path = studio->project().root() / "exports";
  const std::string stem = fmt::format("run-report-{}", now);
  std::string text = TRY(run_report::checked(*studio, now));
  std::shared_ptr<ExportsInProgress> shared = exports_in_progress(*this);
  ExportWork::Make make = [shared, exports_path, stem, text = std::move(text), typst = tools.typst,
                           now]() -> Result<ExportWork::Step> {
    // The first free name; the report refuses a linked `exports` itself, after its own checks.
    std::shared_ptr<ExportsInProgress::Reservation> reserved;
    if (auto exports = exports_folder(exports_path)) reserved = TRY(ExportsInProgress::reserve(shared, *exports, stem));
    const fs::path destination = reserved ? reserved->path() : exports_path / stem;
    const run_report::Staged report = TRY(run_report::stage_report(text, destination, typst, now));
    auto staged = std::make_shared<StagedFolder>(report.folder);
    return ExportWork::Step([staged, report, reserved](App&) -> Result<json::Value> {
      auto placed = run_report::place_report(report);
      if (placed) staged->placed();
      return placed;
    });
  };
  return ExportWork(std::move(shared), (exports_path / stem).string(), std::move(make));
}

Result<json::Value> App::export_run_report(const clientfiles::Tools& tools, std::uint64_t now) {
  return run_holding(*this, begin_export_run_report(tools, now));
}

bool export_leftover(std::string_view name) {
  if (name.starts_with('.')) {
    for (const std::string_view staging : {".report-", ".final-", ".client-", ".run-report-"})
      if (name.starts_with(staging) && name.size() > staging.size()) return true;
    return name.size() > 9 && name.ends_with(".partial");
  }
  return name.starts_with("package-") && name.ends_with(".partial");
}

std::size_t clear_export_leftovers(const fs::path& projects) {
  std::size_t removed = 0;
  auto all = folder::Folder::open(projects);
  if (!all) return 0;
  for (const std::string& project : all->names().value_or(std::vector<std::string>{})) {
    auto holder = all->folder(project);
    auto exports = holder ? holder->folder("exports") : Result<folder::Folder>(std::unexpected(std::string()));
    if (!exports) continue;
    for (const std::string& name : exports->names().value_or(std::vector<std::string>{}))
      if (export_leftover(name) && exports->remove_tree(name)) ++removed;
  }
  return removed;
}

Result<json::Value> App::export_decision_log(std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const std::string log = TRY(changelog::build(*studio, now));
  const auto found = secrets::scan(log);
  if (!std::ranges::all_of(found, [](const secrets::Finding& f) { return f.personal; }))
    return fail(std::string(say::kLogBlocked));
  const Exports exports = TRY(exports_folder(*studio));
  const fs::path file = TRY(write_timed(exports, fmt::format("decision-log-{}", now), ".md", log));
  return json::Value{{"path", text::valid_utf8(file.string())}, {"text", log}};
}

Result<std::string> App::export_usage_csv(std::uint64_t now) {
  if (!studio) return fail(std::string(kNoProject));
  const std::string project = text::valid_utf8(studio->project().root().filename().string());
  const auto rows = TRY(open_usage_rows());
  const std::string csv = usage::csv(project, rows);
  const Exports exports = TRY(exports_folder(*studio));
  const fs::path file = TRY(write_timed(exports, fmt::format("usage-{}", now), ".csv", csv));
  return text::valid_utf8(file.string());
}

}  // namespace noxel_core::app
