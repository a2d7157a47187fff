// The App facade: the one object through which every window command about projects reaches the
// stores and engines below it. It knows the folder that holds every project and, at any moment,
// at most one open project, whose run ledger (`flow::Studio`) and review state (`peer::Peer`) it
// owns; every other store of a project is opened by the method that needs it, for that call only.
//
// The common shape of a method about the open project: without an open project it fails with
// "no project is open"; otherwise it opens what it needs from the open project's folder, calls the
// owning subsystem with the caller's `now`, journals what happened through the Studio and answers
// a JSON value, nothing, or the first sentence met. Nothing is retried, and what was written
// before a failure stays.
//
// The App is used only under the app lock, which its caller holds; its methods take no lock of
// their own except a project's spend-book lock, always inside the app lock. What parses, runs a
// writer or runs an outside program is read out under the lock and done without it (ExportWork,
// TemplateSource, ServiceDocument, and the static methods given a WithApp: the code commands and
// the phases of a step, which run git); an export's turn at its folder and a code command's turn
// at its repository are taken without the app lock, which is then taken inside them, never the
// other way round. Switching projects
// replaces the Studio and the Peer at once; nothing is written when a project is closed, and the
// application settings (presentation, runnable routes, running code) survive the switch.
//
// What the app lock no longer orders, a named turn orders, and every reader and writer of the thing
// takes that turn (always before the app lock, never inside it):
//
//   thing                                    turn                                   taken by
//   a project's code repository (code/, its  the code lock: code_review::Turn,      every code command (stage, decide,
//   .git and the task worktrees)             one per project folder                 reconcile), a code step's begin and
//                                                                                   end, the export package while it
//                                                                                   reads code/
//   a final set or a package being made      ExportsInProgress::Turn, one per       ExportWork::run: the make and the
//   (its folder in exports/)                 folder                                 placing
//   the name of a timed export               a reservation of ExportsInProgress     the package's, client files' and run
//   ("package-{now}", "… 2")                 until the export is placed or dropped  report's begin or make
//   the same long work asked for twice       the program's works registry           the making commands (shell/works)
//   heavy children (Typst, the reader)       heavy::Turn: the machine's slots      typst::render, reader::Session
//
// What a kill can leave half made is known as the program's at the next start: a repository begun
// and not pinned (code-review/repository-begun), an export's staging folders (clear_export_leftovers),
// a writer's temporary file (".{name}.{pid}-{tid}.fernhive-tmp", folder::Folder::clear_leftovers).
//
// The record has no constructor: it is built with `root` set to the app data folder's `projects`
// and every optional field empty. `clock` is the system clock outside tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "code/code_review.hpp"
#include "documents/clientfiles.hpp"
#include "documents/look.hpp"
#include "outbound/outbox.hpp"
#include "outbound/writes.hpp"
#include "providers/estimate.hpp"
#include "providers/usage.hpp"
#include "review/ask.hpp"
#include "review/coordinator.hpp"
#include "review/decision_inbox.hpp"
#include "review/peer.hpp"
#include "sources/connector.hpp"
#include "sources/google_docs.hpp"
#include "sources/roles.hpp"
#include "sources/sources.hpp"
#include "sources/webpage.hpp"
#include "stage/engine.hpp"
#include "util/quitting.hpp"
#include "store/flow.hpp"
#include "store/plan.hpp"
#include "store/policy.hpp"
#include "store/workflows_roles.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/named_lock.hpp"
#include "util/priority_lock.hpp"
#include "util/result.hpp"

namespace noxel_core::app {

namespace fs = std::filesystem;

// The answer of every method about the open project while none is open.
inline constexpr std::string_view kNoProject = "no project is open";
// What work answers when the project it began in is no longer the open one.
inline constexpr std::string_view kElsewhere = "the project this work began in is no longer open";

// `text::percent_decode` (a "%" without two hexadecimal digits after it and "+" stay), with the
// bytes that do not form valid UTF-8 afterwards made U+FFFD.
std::string percent_decode(std::string_view text);

// A wave of plan steps between its phases: made by `App::begin_wave`, read by
// `App::run_wave_workers` and consumed by `App::end_wave`.
struct WaveJobs {
  // The wave's step ids, in the order given.
  std::vector<std::string> ids;
  // (position in the wave, prepared step) for the steps that could be prepared, in wave order.
  std::vector<std::pair<std::size_t, engine::Prepared>> jobs;
  // One per step, by position: its outcome or failure sentence once known.
  std::vector<std::optional<Result<engine::StageOutcome>>> slots;
};

// What one wave worker gave: its result, the seconds it ran and the engine that ran it (kept for
// a fallback re-run in the finish phase).
struct WorkerRun {
  engine::WorkerResult result;
  double secs = 0;
  std::unique_ptr<engine::Engine> engine;
};

// (position, run) per prepared job, in job order; no run when the worker's thread failed to
// start or ended by an exception.
using WaveRuns = std::vector<std::pair<std::size_t, std::optional<WorkerRun>>>;

// (step id, outcome or failure sentence) per step, in wave order.
using WaveAnswer = std::vector<std::pair<std::string, Result<engine::StageOutcome>>>;

// Starts a thread running `work`; throws std::system_error when the system refuses one.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

// A file found for intake: its name and its bytes, or the sentence saying why it could not be read.
// A PDF read from a path, and any file the reader process reads that is too long to travel in its
// request, is taken in where it lies instead: `file` is its opened file and `bytes` stays empty, so
// its bytes are held once, in the sealed copy the reader reads and the store keeps
// (sources::prepare_file).
struct IntakeItem {
  IntakeItem(std::string name_, Result<std::string> bytes_) : name(std::move(name_)), bytes(std::move(bytes_)) {}
  IntakeItem(std::string name_, sources::SourceFile file_) : name(std::move(name_)), bytes(std::string()), file(std::move(file_)) {}

  std::string name;
  Result<std::string> bytes;
  std::optional<sources::SourceFile> file;
};

// The files a typed path named, in the order found, and the folder's path when it named a folder.
struct ReadList {
  std::vector<IntakeItem> items;
  std::optional<std::string> folder;
};

// Told before each file of an intake is prepared: its place in the list (from 0), the list's
// length and the file's name. Called on the preparing thread.
using IntakeProgress = std::function<void(std::size_t at, std::size_t count, std::string_view name)>;

// A file ready to be kept as a source, or the sentence saying why it cannot be.
struct PreparedItem {
  std::string name;
  Result<sources::Prepared> prepared;
};

// What an intake keeps between its files (App::keep_prepared_into): its answer so far ({added,
// skipped}; null before the first file), and the project's sources as the intake's first kept
// file listed them, which each file it keeps brings up to date. The list is used again for the
// next file while nothing else wrote to or removed from a project's sources
// (sources::store_writes), and listed again otherwise; so keeping a file costs the same whatever
// the project already holds.
struct Keeping {
  json::Value answer;
  std::optional<sources::SourceStore> store;
  std::uint64_t writes = 0;  // sources::store_writes() after the store's last change
};

// One step result of a project: the step's id and title (the entry's name for both when no step
// of the plan matches it) and the file in its artifacts folder.
struct StepResult {
  std::string stage;
  std::string title;
  std::string file;
};

// The newest texts of the plan's final document and final deck steps, and the fingerprint (64
// lower-case hexadecimal digits) of what shapes the final files made from them.
struct FinishedWork {
  std::optional<std::string> document;
  std::optional<std::string> deck;
  std::string fingerprint;
};

// The client files a folder holds, at most one per kind in the order word (".docx"), sheet
// (".xlsx"), pdf (".pdf"), deck (".pptx"), keynote (".key"): [{kind, path}]. Office lock files
// ("~$…") are passed over; a folder that cannot be read holds none.
json::Value made_files(const fs::path& folder);

// What the sweeps across every project (the decision inbox, the tray's two lines, the project
// summaries, the reliability report, the usage of every project) need of the App, taken under the
// app lock and used without it. What the sweeps keep between them sits behind a lock of its own,
// the "inbox lock", so a sweep never keeps a command waiting for the app lock, and a sweep of
// projects whose replays are kept costs what changed since the last.
//
// A sweep for the page holds the inbox lock for its whole length and goes before every background
// sweep that waits; a background sweep (the notice poller's, the tray's) takes it one project at a
// time and gives way to every page sweep that waits. So the page waits at most for one project of
// a background sweep, whatever the number of projects.
//
// Every sweep keeps each project's summary (kInboxSummaries in the app data folder, read on the
// first sweep): its inbox, its line in the project list, its share of the reliability report, its
// recent usage and its usage rows, so that the first views after a start replay only the journals
// of projects that changed while the program was away; a background sweep writes the file at its
// end when a summary changed, never the page's.
struct Sweep {
  fs::path root;
  // The folder name of the open project, whose steps may be running now.
  std::optional<std::string> open;
  std::optional<std::string> presentation;
  std::shared_ptr<PriorityLock<decision_inbox::Cache>> inbox;
  bool background = false;
  // When the page asked for the view (its call's arrival); none: when the sweep begins. The page's
  // sweep may take the looks of one that began after that moment (decision_inbox::Cache::look_ahead).
  std::optional<decision_inbox::Cache::Asked> asked;

  // {errors, items}: what waits for the person in every project, most at stake first; a project
  // that cannot be read adds {error, project}. Scrubbed in presentation mode. Never fails (a
  // broken inbox lock throws its name).
  json::Value decision_inbox() const;
  // The tray's two lines: today's spending since local midnight, and how many things wait.
  std::pair<std::string, std::string> menu_bar_lines(std::uint64_t now) const;
  // {projects: [{project, rows}], unreadable: [names]}: the usage rows of every project.
  json::Value usage_everywhere() const;
  // One summary per project: {approved, archived, brief, last_at, name, outcome, steps_done,
  // steps_failed, steps_total}.
  json::Value projects_overview() const;
  // The reliability report's rows, over every project with a plan.
  json::Value reliability() const;

  // What a project's summary keeps besides its inbox, made when the summary is made: its line in
  // the project list ("overview", as if it were not open), its share of the reliability report
  // ("reliability", null without a plan), its usage rows since the day before (the tray's
  // "recent_usage") and, as written text, all its usage rows ("usage_rows"). The views read it
  // from there while its inputs stay as they were.
  static Result<inbox_summary::Views> summary_views(const decision_inbox::Cache::Kept& kept, std::int64_t made_ns);

  // What each project's share of a sweep does with the keep.
  using Each = std::function<void(decision_inbox::Cache& keep, const std::string& name, const fs::path& folder)>;
  // Runs `each` for every project folder in name order (archived ones too; the list the keep holds,
  // decision_inbox::Cache::projects), then drops what is kept for folders that went away; holds the
  // inbox lock as the sweep's kind says.
  void each_project(const Each& each) const;
};

struct App;
// What the exports in progress share (app_exports.cpp).
struct ExportsInProgress;

// How work done without the app lock reaches the App for one short step: under the app lock in
// the program (App::under), or directly where the caller holds the App alone (App::holding).
using AppStep = std::function<Result<void>(App&)>;
using WithApp = std::function<Result<void>(const AppStep&)>;

// The slow part of an export, taken out of the app lock. A `begin_*` method of the App reads,
// under the lock, what the files need (the texts, the title, the look, the tools and the paths);
// `run` then parses, runs the writers and Typst without the lock, in a hidden staging folder of
// the project's `exports`, and takes the lock again through `locked` only to move what it made
// into place and answer. Work the person began is finished in the project it began in, whichever
// project is open by then: its files go into that project's own folder, never into another's. Two
// calls that make the same folder take turns, with no lock held while one waits: the second finds
// what the first made.
class ExportWork {
 public:
  // A step that runs with the App held.
  using Step = std::function<Result<json::Value>(App&)>;
  // How the caller runs a step with the App held under the app lock (NamedLock::with, say).
  using Locked = std::function<Result<json::Value>(const Step&)>;
  // Makes the files without the lock; gives the step that places them and answers.
  using Make = std::function<Result<Step>()>;

  // Nothing to make: the answer is known already.
  explicit ExportWork(json::Value answer) : answer_(std::move(answer)) {}
  // `make` runs in the turn of `folder` among the calls that share `exporting`.
  ExportWork(std::shared_ptr<ExportsInProgress> exporting, std::string folder, Make make)
      : exporting_(std::move(exporting)), folder_(std::move(folder)), make_(std::move(make)) {}

  Result<json::Value> run(const Locked& locked) &&;

 private:
  std::optional<json::Value> answer_;
  std::shared_ptr<ExportsInProgress> exporting_;
  std::string folder_;
  Make make_;
};

// A document read from a service (Google Docs, Notion, a connector), ready to be kept as a source
// of the project it was read for (`project`, its folder): the name it is kept under, its text, the
// notes the reading gave and where it came from; `title` for the reads that answer one.
struct ServiceDocument {
  fs::path project;
  std::string file;
  std::string text;
  std::vector<std::string> notes;
  std::string origin;
  std::optional<std::string> title;
};

// What reading a template from a source needs, read under the app lock by
// `App::template_source`: the project's folder, the source's text and its stored copy, opened.
// `read` runs the reader without the lock.
struct TemplateSource {
  fs::path project;
  sources::Snapshot snapshot;
  sources::SourceFile original;
  std::chrono::milliseconds cpu{0};
  std::size_t memory = 0;

  // The look, sections, style and logo the source gives (look::from_file).
  Result<look::FromFile> read() const;
};

// Removes from the `exports` folder of every project below `projects` what exports of an earlier
// run left half made when that run was ended (killed, or the power lost): their hidden staging and
// work folders (".report-…", ".final-…", ".client-…", ".run-report-…", "….partial") and a package's
// "package-….partial". Only names of those forms go; a made export and anything else stays. Call it
// at the start, before any export runs. Gives how many went.
std::size_t clear_export_leftovers(const fs::path& projects);
// Whether `name`, an entry of a project's `exports` folder, is of one of those forms.
bool export_leftover(std::string_view name);

inline constexpr std::string_view kInboxLock = "inbox lock";
// The file in the app data folder that keeps each project's inbox between starts.
inline constexpr std::string_view kInboxSummaries = "inbox-summaries.json";

struct App {
  // The projects folder ("projects" inside the app data folder). Never changes.
  fs::path root;
  // The folder name of the open project. `open`, `studio` and `peer` are set and cleared together.
  std::optional<std::string> open;
  std::optional<flow::Studio> studio;
  std::optional<peer::Peer> peer;
  // Presentation mode: empty when off; when on, the home folder path that is scrubbed from what
  // the window is shown.
  std::optional<std::string> presentation;
  // The routes that can run now; empty while unknown (a known empty list is another state).
  std::optional<std::vector<std::string>> runnable;
  // The person's running-code setting as the shell last handed it in.
  std::optional<bool> running_code;
  // The time of recovery on attach and of the budget events of opened ledgers.
  clock::Source clock = clock::now;
  // The processor time and memory the Office file of a template may take in the reader (zero:
  // what its size allows, sources/allowance); tests make them small.
  std::chrono::milliseconds template_cpu{0};
  std::size_t template_memory = 0;
  // What the sweeps keep of every project (its replayed ledger, review state, usage tally and
  // reliability history), brought up to date from each journal's new events.
  std::shared_ptr<PriorityLock<decision_inbox::Cache>> inbox =
      std::make_shared<PriorityLock<decision_inbox::Cache>>(kInboxLock);
  // The open project's usage rows and task timings, kept between the views that show them and
  // brought up to date from its journal's new events; set aside when another project is opened.
  struct KeptUsage {
    fs::path folder;
    usage::Tally tally;
    // The state view's timings: the ledger's timing records read so far (the last one kept to
    // notice a ledger that is not the one read), each task's member text ("task":{...}) by task,
    // and the object's compact text, written again when a member changed.
    std::size_t timings_read = 0;
    std::optional<flow::Timing> last_timing;
    std::map<std::string, std::string> timing_members;
    std::string timings_text = "{}";
  };
  mutable std::optional<KeptUsage> kept_usage;
  // What the exports in progress share: made by the first export that needs it.
  std::shared_ptr<ExportsInProgress> exporting;

  // ---- the open project ----

  // Makes a freshly opened ledger the open project: recovers its unfinished tasks, rebuilds its
  // review state, then replaces the open project. A failure leaves the App as it was.
  Result<void> attach(flow::Studio opened, std::string_view name);
  // Opens the ledger of `project` and attaches it, the usage tally made in the same pass over the
  // journal as the ledger's replay.
  Result<void> open_and_attach(workspace::Project project, std::string_view name);
  // Opens an existing project by name (archived ones too).
  Result<void> open_project(std::string_view name);
  // Creates a project and opens it. An archived project's name is refused before anything else;
  // the name itself is checked by `workspace::Project::create`.
  Result<void> create_project(std::string_view name, std::string_view brief, std::uint64_t now);
  // Creates a project from another one with the chosen sources of the original (their roles
  // too) and opens it. Once the new folder exists, any failure removes it again.
  Result<void> create_project_from(std::string_view from, std::string_view name, std::string_view brief,
                                   std::span<const std::string> source_ids, std::uint64_t now);

  // The last component of the open project's folder, or nothing.
  std::optional<std::string> open_name() const;
  // The open project's folder.
  Result<fs::path> project_root() const;
  // The open project's ledger for changing. (Named apart from the `studio` field it gives.)
  Result<flow::Studio*> open_studio();

  // ---- the project list, archiving and links ----

  // The folders of `projects` that hold a regular project.json (a link to one counts), by
  // name in byte order; an unreadable folder gives none.
  static std::vector<std::string> every_project(const fs::path& projects);
  // `every_project` of `root` without the archived projects: the list the window shows.
  std::vector<std::string> projects() const;
  bool is_archived(std::string_view name) const;
  // Whether the project `name` of the projects folder is archived.
  static bool archived(const fs::path& projects, std::string_view name);
  // The folder of a project that may be archived, restored or linked: a valid name whose folder
  // is a real folder (not a link) holding a regular project.json.
  static Result<fs::path> archivable(const fs::path& projects, std::string_view name);
  // Marks the project archived (archived.json); archiving the open project closes it.
  Result<void> archive_project(std::string_view name, std::uint64_t now);
  // Removes the mark; a project that is not archived is restored already.
  Result<void> restore_project(std::string_view name);
  // The projects that `name` was built from (its links.json), read tolerantly.
  static std::vector<std::string> linked_from(const fs::path& projects, std::string_view name);
  // Replaces the open project's list of projects it was built from.
  Result<void> write_links(std::span<const std::string> names);
  // Records that the open project was built from `from`.
  Result<void> link_project(std::string_view from);
  Result<void> unlink_project(std::string_view name);
  // {"from": listed projects still shown, "to": shown projects that list the open one}.
  Result<json::Value> project_links() const;

  // ---- application settings ----

  void set_presentation(bool on, std::string_view home);
  void set_runnable(std::optional<std::vector<std::string>> routes);

  // The sentence for a file that cannot become a source.
  static std::string import_problem(std::string_view file_name, const sources::ImportError& reason);

  // ---- views ----

  // {does, label, role, side}: one role of the catalog as the window shows it.
  static json::Value role_view(const workflows::Role& role);
  // The usage rows of a project's whole journal.
  static Result<std::vector<usage::Row>> usage_rows(const flow::Studio& ledger);
  // The same, with `kept` brought up to date from the journal's events after the last it saw.
  static Result<std::vector<usage::Row>> usage_rows(const flow::Studio& ledger, usage::Tally& kept);
  // The same rows as the compact text of the JSON array of their `usage::to_value` objects, kept
  // by `kept` and written again only where a row changed; valid until `kept` changes.
  static Result<std::string_view> usage_rows_text(const flow::Studio& ledger, usage::Tally& kept);
  // The open project's usage rows, from `kept_usage`.
  Result<std::vector<usage::Row>> open_usage_rows() const;
  // The same rows as the compact text of the JSON array of their `usage::to_value` objects, kept
  // in `kept_usage` and written again only where a row changed.
  Result<std::string_view> open_usage_rows_text() const;
  // The open project's last timing of each task as the compact text of an object keyed by task,
  // each {model, route, seconds}; kept in `kept_usage`.
  Result<std::string_view> open_timings_text() const;
  // The open project's dollar book in dollars: {available, cap, held, locked, spent,
  // unknown_charges}. A broken book lock stops with its name, "project book".
  Result<json::Value> project_limit_view() const;

  // ---- plan settings and approval ----
  //
  // Every plan change goes through the ledger's `set_plan`, which validates the whole plan and
  // closes the gate until the person approves again. The plan switches and `save_plan` fail with
  // a list of sentences (the facade's own refusals are lists of one); `propose` and
  // `use_workflow` join a problem list with "; ".

  // Stores an edited plan. A non-empty `fallbacks` is recomputed from the team; with running
  // code off (`running_code` holds no) a plan that adds code-writing steps is refused.
  Checked<void> save_plan(const json::Value& plan, std::uint64_t now);
  // Asks the engine for a plan for the brief (and the project rules), records the call's usage,
  // then stores the plan with fresh stand-ins. The provider call runs under the caller's lock.
  Result<void> propose(const engine::Engine& engine, std::uint64_t now);
  // Builds and stores a use case's plan for the brief, fitted to the runnable routes.
  Result<void> use_workflow(std::string_view name, const plan::StepModel& author, const plan::StepModel& reviewer,
                            std::uint64_t now);
  // The eight use cases: {id, name, owners, promise, steps, team, wants_files}.
  static json::Value use_cases();
  // The plan with its team moved to runnable routes and its stand-ins recomputed; unchanged
  // while the runnable routes are unknown.
  plan::Plan fitted(plan::Plan plan) const;
  Checked<void> set_stand_ins(bool on, std::uint64_t now);
  Checked<void> set_web_research(bool on, std::uint64_t now);
  Checked<void> set_humaniser(bool on, std::uint64_t now);
  Checked<void> set_keynote(bool on, std::uint64_t now);
  Checked<void> set_prototype(bool on, bool running_code_allowed, std::uint64_t now);
  Result<void> set_budget(std::uint64_t limit, std::uint64_t per_task);
  Result<void> raise_budget(std::uint64_t new_limit);
  // Raises the project's dollar cap (more than 0, at most 10,000 dollars) and answers the
  // project-limit view.
  Result<json::Value> raise_project_limit(double dollars);
  Result<void> set_guardrail(policy::Tool tool, bool ask, std::uint64_t now);
  Result<void> set_action_policy(const policy::Matrix& matrix, std::uint64_t now);
  // Whether the open project's plan asks providers to keep nothing.
  bool plan_privacy() const;
  Result<estimate::Estimate> plan_estimate(const apiconfig::Config& settings, const catalog::Saved* catalog,
                                           bool free_known, std::uint64_t free_remaining) const;
  static Result<void> check_assignment(std::string_view route, std::string_view model, std::string_view effort);
  Result<void> approve(std::string_view by, std::uint64_t now);
  // Stores the project rules and journals "exercise.rules"; answers {at, sha256, text}, or null
  // when the rules were cleared.
  Result<json::Value> set_exercise_rules(std::string_view text, std::uint64_t now);

  // ---- work without the app lock ----

  // Steps with the App taken under `app`, the app lock (a broken lock throws its name).
  static WithApp under(NamedLock<App>& app);
  // Steps with this App itself, for a caller that holds it alone.
  WithApp holding();
  // The Locked of the project whose folder is `project` (code_review::Locked): a step with the
  // open Studio through `with`, while that project is the open one; else "no project is open" or
  // "the project this work began in is no longer open", and the step does not run.
  static code_review::Locked studio_in(const WithApp& with, fs::path project);

  // ---- steps and waves ----
  //
  // A step runs in three phases so that no provider call holds the app lock: a begin phase under
  // the lock prepares and journals, a middle phase without it calls the provider, and a finish
  // phase under it records the result. A finish phase records only into the project its work
  // began in: when the prepared tasks' folders are not inside the open project's folder it
  // records nothing and fails (the tasks are recovered when their project is opened again).
  //
  // The begin and finish phases come as static methods given a WithApp too, called without the
  // app lock: they take it for their steps with the ledger and run git between them, for a code
  // writer's step (engine::drafts_code), with only the repository's turn held. A step that runs no
  // git is begun, and finished and registered, in one hold of the lock each. The methods of the
  // App itself are the same for a caller that holds it alone.

  // The steps that may start now, in plan order: not done (no stored result under the step's
  // artifact name), everything they wait for done, and not blocked.
  Result<std::vector<std::string>> ready_stages();
  // Ends with "Skipped." the steps whose inputs are no longer in the plan; gives their ids.
  Result<std::vector<std::string>> skip_steps_without_input(std::uint64_t now);
  // Prepares one step on its own assignment, or on `assignment` for a fallback re-run.
  Result<engine::Prepared> begin_stage(std::string_view stage, const std::optional<plan::Assignment>& assignment,
                                       std::uint32_t fallbacks, std::uint64_t now);
  static Result<engine::Prepared> begin_stage(const WithApp& app, std::string_view stage,
                                              const std::optional<plan::Assignment>& assignment,
                                              std::uint32_t fallbacks, std::uint64_t now);
  // Finishes one step: "run again" is answered unchanged; a done result is registered for review.
  Result<engine::Next> end_stage(engine::Prepared prepared, engine::WorkerResult result, std::uint64_t now,
                                 double secs);
  static Result<engine::Next> end_stage(const WithApp& app, engine::Prepared prepared, engine::WorkerResult result,
                                        std::uint64_t now, double secs);
  // Registers a finished step's stored result with the review state: a new artifact for the
  // step's owner, or a new version of an existing one. Nothing for an outcome without a result
  // or a step no longer in the plan.
  static Result<void> register_result(flow::Studio& ledger, peer::Peer& review, std::string_view stage,
                                      const std::optional<fs::path>& artifact, std::uint64_t now);
  // Checks 1 to 3 steps (no repeats, all ready) and prepares each; a step that cannot be
  // prepared gets its refusal in its slot and the others go on.
  Result<WaveJobs> begin_wave(std::span<const std::string> stages, std::uint64_t now);
  // The same with the checks in one hold of the lock and each step prepared as begin_stage does.
  static Result<WaveJobs> begin_wave(const WithApp& app, std::span<const std::string> stages, std::uint64_t now);
  // The checks before a prepared step's engine call, on the open project's ledger (brought up to
  // date, never opened again): the step began in the open project and its approval still holds.
  Result<void> check_stage(const engine::Prepared& prepared) const;
  // Those checks made under the app lock `app`, for a step's run outside it.
  static engine::PreparedCheck checks_under(NamedLock<App>& app);
  // Runs every prepared job of the wave at once, one thread each, on the engine at its position,
  // each after `check`, and waits for all of them. Touches no App state and takes no lock itself.
  static WaveRuns run_wave_workers(const WaveJobs& wave, std::vector<std::unique_ptr<engine::Engine>> engines,
                                   const engine::PreparedCheck& check);
  static WaveRuns run_wave_workers(const WaveJobs& wave, std::vector<std::unique_ptr<engine::Engine>> engines,
                                   const engine::PreparedCheck& check, const ThreadStarter& start);
  // Finishes every worker run (a fallback re-run happens here, on the same engine) and registers
  // each done result; every failure, registration included, stays in its step's entry. Answers
  // one entry per step. Given a WithApp, each step is finished as end_stage finishes it, and a
  // fallback re-run takes the lock only for its steps with the ledger (engine::continue_stage),
  // never across its engine call.
  Result<WaveAnswer> end_wave(WaveJobs wave, WaveRuns runs, std::uint64_t now);
  static Result<WaveAnswer> end_wave(const WithApp& app, WaveJobs wave, WaveRuns runs, std::uint64_t now);
  // The step's title, or the id itself when there is no such step or no open project.
  std::string stage_title(std::string_view stage) const;

  // ---- owner notes and memory notes ----

  // Owner notes of the open project; each change journals one "note.added", "note.updated" or
  // "note.removed" event after the file is written. A note may belong to one plan step.
  Result<json::Value> add_note(std::string_view stage, std::string_view text, std::uint64_t now);
  Result<json::Value> replace_note(std::string_view id, std::string_view text, std::uint64_t now);
  Result<void> remove_note(std::string_view id, std::uint64_t now);
  // Memory notes (memory.json beside `root`): no open project needed, nothing journaled.
  Result<json::Value> memory_list() const;
  Result<json::Value> memory_save(std::string_view text, std::optional<std::string_view> replace_id,
                                  std::uint64_t now);
  Result<void> memory_remove(std::string_view id);

  // ---- sources and results of other projects ----
  //
  // Reading and preparing files touch no App state and run without the app lock; keeping them
  // runs under it.

  // The file or the folder a typed or pasted path names (quotes, "file://" and "~/" understood),
  // read for intake. A folder gives at most 200 files and 200 MiB, down to six levels; one that
  // holds no file of a kind NOXEL reads is refused with that sentence. Each file is looked at
  // before it is opened: only a regular file is opened, never one that a journal of this process
  // holds. Nothing is read from inside the app data folder (util/data_root), however the path
  // reaches it: a path there is refused, and a folder above it names it as refused and never
  // enters it.
  static Result<ReadList> read_source_path(std::string_view typed, const fs::path& home);
  static std::vector<PreparedItem> prepare_files(std::vector<IntakeItem> items);
  // The same, one item after another, each handed to `each` as soon as it is prepared and before
  // the next is read, so that a caller who keeps (or drops) each at once holds one file's text at
  // a time. `each` answers whether to go on; the items after a false are not prepared. `progress`
  // is told of each item before it is read. Once `quit` is thrown (the program's switch: Fernhive is
  // quitting), the file being read is given up at once (its reader ended) and handed to `each` as
  // not prepared.
  static void prepare_each(std::vector<IntakeItem> items, const std::function<bool(PreparedItem)>& each,
                           const IntakeProgress& progress = {},
                           const quitting::Switch& quit = quitting::program());
  // {added: source view rows, skipped: [{name, reason}]}.
  Result<json::Value> keep_prepared(std::vector<PreparedItem> items);
  // Keeps one prepared item as keep_prepared does, adding its row to `keeping`'s answer (made when
  // it is null), so that an intake keeps each file as soon as it is prepared, in the store
  // `keeping` holds from the intake's first file on. Fails, and adds nothing, where keep_prepared
  // fails.
  Result<void> keep_prepared_into(PreparedItem item, Keeping& keeping);
  // The answer of a folder intake: each file that was not kept is named with its own sentence,
  // the first 20 of them, and one more line counts the rest. The sentence for a folder with no
  // file of a kind NOXEL reads when nothing was either kept or refused.
  static Result<json::Value> folder_result(json::Value answer, const std::optional<std::string>& folder);
  Result<json::Value> keep_page(std::string_view typed, const Result<webpage::Page>& page);
  // {chars, flags, notes, source, title}.
  Result<json::Value> read_notion_page(connector::Connectors& connectors, const connector::Transport& transport,
                                       const connector::Credentials& credentials, std::string_view link);
  Result<json::Value> read_google_doc(const connector::Transport& transport, const google_docs::FormPost& poster,
                                      const connector::Credentials& credentials, std::string_view link);
  // {chars, flags, name, source}; the same path always keeps under the same name.
  Result<json::Value> read_connector(connector::Connectors& connectors, const connector::Transport& transport,
                                     const connector::Credentials& credentials, std::string_view name,
                                     std::string_view path);
  // The same reads in two parts, so that the service is asked and its answer read without the app
  // lock: a `fetch_*` function reads the document for the project whose folder is `project` (the
  // open one, `project_root`, when the caller asked) and needs nothing of the App; then
  // `keep_service_document` keeps it under the lock, answering as the read above does, only while
  // that project is still the open one.
  static Result<ServiceDocument> fetch_notion_page(const fs::path& project, connector::Connectors& connectors,
                                                   const connector::Transport& transport,
                                                   const connector::Credentials& credentials, std::string_view link);
  // `projects` is the App's `root`.
  static Result<ServiceDocument> fetch_google_doc(const fs::path& projects, const fs::path& project,
                                                  const connector::Transport& transport,
                                                  const google_docs::FormPost& poster,
                                                  const connector::Credentials& credentials, std::string_view link);
  static Result<ServiceDocument> fetch_connector(const fs::path& project, connector::Connectors& connectors,
                                                 const connector::Transport& transport,
                                                 const connector::Credentials& credentials, std::string_view name,
                                                 std::string_view path);
  Result<json::Value> keep_service_document(const ServiceDocument& read);
  // {bytes, flags, id, name, origin, pages, role, role_chosen, suspicious, title}.
  static json::Value source_view(const fs::path& project, const sources::Summary& snapshot);
  // The same with the project's roles read already (an error: none could be read), for a view of
  // every source that reads them once.
  static json::Value source_view(const Result<roles::Roles>& roles, const sources::Summary& snapshot);
  // Only while no step has produced a result.
  Result<void> remove_source(std::string_view id);
  Result<void> set_source_role(std::string_view id, std::string_view role);
  // Another project's step results, one per step, the newest winning; no open project needed.
  Result<std::vector<StepResult>> results_of(std::string_view other) const;
  // [{chars, stage, title}] of `results_of`.
  Result<json::Value> project_results(std::string_view other) const;
  // Keeps the chosen steps' results of another project as sources and records that the open
  // project was built from it, unless that project was built from the open one.
  Result<json::Value> add_source_results(std::string_view other, std::span<const std::string> stages);

  // ---- sending: external writes and the social outbox ----

  // The open project's writes store, opened for one call.
  Result<writes::Writes> writes() const;
  // The writes view rows in store order; none when the store cannot be read.
  json::Value writes_view() const;
  // Proposes the project's code folder as a new branch of `repo`: the files go below `folder`
  // (the project name made a slug when empty), the branch is "noxel/{slug}-{now}" when empty.
  Result<std::string> propose_github(std::string_view repo, std::string_view branch, std::string_view folder,
                                     std::uint64_t now);
  Result<std::string> propose_notion(std::string_view parent, std::string_view title, std::string_view body,
                                     bool append);
  Result<void> approve_write(std::string_view id, std::string_view by);
  Result<void> retry_write(std::string_view id);
  Result<void> cancel_write(std::string_view id);
  Result<void> resolve_write(std::string_view id, std::optional<std::string_view> arrived);
  // The proposed content of one file of a GitHub write.
  Result<std::string> write_file(std::string_view id, std::string_view path) const;
  // Lets an approved write leave the project: it must be approved as it stands, and the plan's
  // writing step must be allowed to send it by the plan's gate and the action policy. Under a
  // policy that asks, the write's approval counts as the answer, in its approver's name.
  Result<void> authorize_send(std::string_view id);
  // The open project's outbox with the test destination ("fake-file") registered.
  Result<outbox::Outbox> outbox() const;
  // The outbox view rows; null when the outbox cannot be read.
  json::Value outbox_view() const;
  Result<std::string> outbox_draft(std::string_view text, std::uint64_t at);
  Result<void> outbox_approve(std::string_view id, std::string_view by);
  Result<void> outbox_cancel(std::string_view id);
  // Sends the approved posts that are due, unless the guardrails never let anything out.
  Result<json::Value> outbox_send_due(std::uint64_t now);
  // Drafts the posts of a step's newest result, `spacing` seconds apart from `first`:
  // {created: [{id, scheduled_at, title}], skipped: [{reason, title}]}.
  Result<json::Value> queue_to_drafts(std::string_view stage, std::uint64_t first, std::uint64_t spacing);

  // ---- tool selection and code drafts ----

  // {drift, mcp, recommended, selected, skills, truncated}: what the machine offers, the open
  // project's choice, how it drifted and the skills recommended for the plan's team.
  Result<json::Value> discover_tools(const fs::path& home) const;
  // Needs no project and no lock.
  static json::Value recommended_skills(const fs::path& home, std::span<const std::string> roles);
  // `kind` is "skill" (its text is kept as the project's frozen copy) or "mcp".
  Result<void> select_tool(const fs::path& home, std::string_view kind, std::string_view name);
  // Removes every pinned skill and server of that name.
  Result<void> deselect_tool(std::string_view name);
  // {files: [{content, path}], summary}; scrubbed in presentation mode.
  Result<json::Value> code_bundle(std::string_view task) const;
  // The code commands run git (code_review): given a WithApp and called without the app lock,
  // each takes its turn at the open project's repository, reads and stores under the lock and
  // runs git without it. The methods of the App itself are the same for a caller that holds it
  // alone.
  Result<void> stage_code_draft(std::string_view task, std::uint64_t now);
  static Result<void> stage_code_draft(const WithApp& app, std::string_view task, std::uint64_t now);
  Result<void> decide_code(std::string_view task, std::string_view patch_hash, bool approve, std::string_view by,
                           std::uint64_t now);
  static Result<void> decide_code(const WithApp& app, std::string_view task, std::string_view patch_hash,
                                  bool approve, std::string_view by, std::uint64_t now);
  Result<std::string> reconcile_code(std::string_view task, std::string_view base, const code_review::Bundle& bundle,
                                     std::uint64_t now);
  static Result<std::string> reconcile_code(const WithApp& app, std::string_view task, std::string_view base,
                                            const code_review::Bundle& bundle, std::uint64_t now);
  Result<void> request_dependency_install(std::string_view task, std::uint64_t now);

  // ---- views across every project ----
  //
  // Every project folder counts, archived ones too, and each is read through what the sweeps keep
  // (its replayed ledger, brought up to date from its journal's new events), without the app lock.
  // None of them fails: what cannot be read is left out or counted as empty.

  // `sweep().projects_overview()`.
  json::Value projects_overview() const;
  // What a sweep across every project needs, for use without the app lock: a sweep for the page,
  // or one in the background.
  Sweep sweep(bool background = false) const;
  // `sweep().menu_bar_lines(now)`.
  std::pair<std::string, std::string> menu_bar_lines(std::uint64_t now) const;
  // `sweep().reliability()`.
  json::Value reliability() const;
  // `sweep().usage_everywhere()`.
  json::Value usage_everywhere() const;
  // The rate-limit kind of the open project's last failed step.
  std::optional<std::string> latest_failure_kind() const;

  // ---- reviews, questions, the coordinator and the decision inbox ----
  //
  // A review, a question and a coordinator message run in three phases like a step: the begin
  // phase under the lock, the provider call without it (by the caller), the finish phase under
  // it. A finish phase records only into the project its work began in.

  Result<peer::PendingReview> begin_review(std::string_view artifact, std::string_view reviewer, std::uint64_t now);
  // {findings, outcome}: "open" with the new findings' ids, "reviewed_no_change" or "no_progress".
  Result<json::Value> finish_review(const peer::PendingReview& pending, const engine::ReviewRun& run,
                                    std::uint64_t now, double secs);
  // `decision` is "accept" (the reason is dropped) or "reject" (the reason kept as given); the
  // word is checked before anything else.
  Result<void> decide(std::string_view artifact, std::string_view finding, std::string_view decision,
                      std::string_view reason, std::uint64_t now);
  // The owner's revision; its provider call runs under the caller's lock. Answers the new version.
  Result<std::uint32_t> revise(const engine::Engine& engine, std::string_view artifact, std::string_view by,
                               std::string_view base, std::uint64_t now);
  // Hands an undecided finding of the current review to a named decision maker
  // ("decision.escalated"), then rebuilds the review state so the next view shows it.
  Result<void> escalate_finding(std::string_view artifact, std::string_view finding, std::string_view base,
                                std::string_view reason, std::string_view by, std::uint64_t now);
  Result<void> decide_actions(std::span<const std::string> ids, bool approve, std::string_view by, std::uint64_t now);
  Result<ask::PendingAsk> begin_ask_step(std::string_view stage, std::string_view role, std::string_view question,
                                         std::uint64_t now);
  Result<json::Value> finish_ask_step(const ask::PendingAsk& pending, const engine::ReviewRun& run, std::uint64_t now,
                                      double secs);
  Result<json::Value> step_chat(std::string_view stage) const;
  // The secure web addresses listed under the "Pages the search used" heading of the step's
  // newest result, each once, at most `limit`.
  Result<std::vector<std::string>> cited_pages(std::string_view stage, std::size_t limit) const;
  // The step's latest instruction trace, or null when it never ran.
  Result<json::Value> step_inputs(std::string_view stage) const;
  Result<json::Value> coordinator_chat() const;
  Result<coordinator::PendingSay> begin_coordinator_say(std::string_view role, std::string_view message,
                                                        std::uint64_t now);
  Result<json::Value> finish_coordinator_say(const coordinator::PendingSay& pending, const engine::ReviewRun& run,
                                             std::uint64_t now, double secs);
  // Applies a waiting proposal with the runnable routes and the running-code setting; answers the
  // summary lines.
  Result<json::Value> coordinator_apply(std::string_view id, std::string_view by, std::uint64_t now);
  Result<void> coordinator_dismiss(std::string_view id);
  // `sweep().decision_inbox()`.
  json::Value decision_inbox() const;

  // ---- the state view ----

  // The open project as the window draws it: 37 members, scrubbed in presentation mode. It runs
  // no program: the repository's current commit is read from its files (code_review::read_head).
  Result<json::Value> state(std::string_view engine_text) const;
  // The same before scrubbing. Members are computed in a fixed order and the first supplier that
  // fails fails the view; `engine_text` is echoed as `engine`.
  Result<json::Value> state_raw(std::string_view engine_text) const;
  // {opens, page, why}: whether the project has a prototype page and whether it is ready.
  static json::Value app_view(const fs::path& project);

  // ---- result texts ----

  // One file of the open project's artifacts folder, scrubbed in presentation mode. The name is
  // checked before the disk is looked at.
  Result<std::string> read_artifact(std::string_view file) const;
  // The final texts with the fingerprint of the format, the Keynote switch, the look, its logo
  // and the two results' recorded hashes; an unreadable result is left out.
  Result<FinishedWork> finished_work() const;
  // Writes the step's newest result with a short header as a new Markdown file into the folder
  // (as typed: quotes and "~/" understood) and journals "result.saved_to_folder"; answers the
  // file's path. Never overwrites: "{base} 2.md" and onwards are tried.
  Result<std::string> save_result_to_folder(std::string_view stage, std::string_view folder, const fs::path& home,
                                            std::uint64_t now);

  // ---- exports (below the project's `exports` folder, never over an existing file; a link in
  // the place of `exports` is refused with "{path} is a symbolic link") ----
  //
  // The four that make client files or run Typst come as a `begin_*` method, which the caller
  // calls under the app lock and whose work it runs without it (ExportWork), and as the method of
  // the same name, which does both at once for a caller that holds the App alone. A refused
  // export leaves nothing behind in `exports`.

  // The tools as given, with Keynote allowed only when the plan asks for it and is approved as
  // it stands now.
  clientfiles::Tools file_tools(const clientfiles::Tools& found) const;
  // {files, notes, open}: the client files of the finished work, made once into
  // "final-{key}" (the key names the finished work, Typst and presentation mode) and listed
  // again after; the empty answer while a step has no result or there is no final text. The set
  // is made in a hidden staging folder and moved into place whole with its notes, so the folder
  // is either a whole set or absent (and then made again).
  // Each final set is made once: a repeat with the same finished work answers from what was
  // made, and a text refused once is refused again without being parsed, while the program runs.
  Result<json::Value> final_files(const clientfiles::Tools& tools);
  Result<ExportWork> begin_final_files(const clientfiles::Tools& tools);
  // {broken_links, files, final, incomplete, missing, notes, path, warnings}: the project as
  // "package-{now}" with the run report PDF and the client files added; a missing Typst or client
  // files that could not be made become notes.
  Result<json::Value> export_package(std::string_view run_instructions, const clientfiles::Tools& tools,
                                     std::uint64_t now);
  Result<ExportWork> begin_export_package(std::string_view run_instructions, const clientfiles::Tools& tools,
                                          std::uint64_t now);
  // {files, folder, notes}: client files of the newest results of the chosen steps, in
  // "client-{now}".
  Result<json::Value> export_client_files(const std::optional<std::string>& document_step,
                                          const std::optional<std::string>& deck_step, std::string_view subtitle,
                                          const clientfiles::Tools& tools, std::uint64_t now);
  Result<ExportWork> begin_export_client_files(const std::optional<std::string>& document_step,
                                               const std::optional<std::string>& deck_step, std::string_view subtitle,
                                               const clientfiles::Tools& tools, std::uint64_t now);
  // The run report in "run-report-{now}".
  Result<json::Value> export_run_report(const clientfiles::Tools& tools, std::uint64_t now);
  Result<ExportWork> begin_export_run_report(const clientfiles::Tools& tools, std::uint64_t now);
  // {path, text}: the decision log as "decision-log-{now}.md", refused when it holds what looks
  // like a secret (personal data alone does not count). A name that is taken (a second export
  // in the same second) gives the next free one, "decision-log-{now} 2.md" and so on; the file
  // comes into being whole.
  Result<json::Value> export_decision_log(std::uint64_t now);
  // The usage rows as "usage-{now}.csv" (or the next free name, as for the decision log);
  // answers its path.
  Result<std::string> export_usage_csv(std::uint64_t now);

  // ---- the template look ----
  //
  // A saved look is answered as {from_id, from_name, has_logo, look, name, outline, style}. Every
  // way of setting the project's look ends in `keep_template`.

  // {starters: [{id, template}], shared: [{id, template}]}; needs no project.
  json::Value templates() const;
  // The look, sections, style and logo that one of the project's sources gives, read in the work
  // folder ".template-work" of the project, which is removed afterwards.
  Result<look::FromFile> template_candidate(std::string_view source_id) const;
  // What reading that candidate needs, for reading it without the app lock (TemplateSource::read).
  Result<TemplateSource> template_source(std::string_view source_id) const;
  // The candidate's look without its logo bytes; keeps nothing.
  Result<json::Value> template_preview(std::string_view source_id) const;
  // The same for a candidate read already (TemplateSource::read).
  static Result<json::Value> template_preview_of(const look::FromFile& candidate);
  // Keeps the candidate with only the chosen parts: no look (and no logo), no sections, no style.
  Result<json::Value> use_template(std::string_view source_id, bool keep_look, bool keep_sections, bool keep_style,
                                   std::uint64_t now);
  // The same with the candidate read already from `source` (TemplateSource::read), kept only
  // when the project it was read from is still the open one.
  Result<json::Value> use_template_read(const TemplateSource& source, look::FromFile candidate, bool keep_look,
                                        bool keep_sections, bool keep_style, std::uint64_t now);
  // Saves the look (and the logo, kept only with a look), reads it back and journals
  // "template.set"; answers the look as kept.
  Result<json::Value> keep_template(const look::Saved& saved, const std::optional<std::string>& logo,
                                    std::uint64_t now);
  // Replaces the name, sections and style exactly as given; without `keep_look` the look of the
  // files and the logo go.
  Result<json::Value> edit_template(std::string_view name, std::vector<std::string> outline, std::string_view style,
                                    bool keep_look, std::uint64_t now);
  Result<json::Value> use_shared_template(std::string_view id, std::uint64_t now);
  // Answers the shared template's id.
  Result<std::string> share_template() const;
  Result<void> delete_shared_template(std::string_view id) const;
  // Removes the project's look (a missing look is no failure) and journals "template.cleared".
  Result<void> clear_template_look(std::uint64_t now);
  // The starter's name is checked before the open project.
  Result<json::Value> use_starter(std::string_view name, std::uint64_t now);
};

}  // namespace noxel_core::app
