// The project's code repository and the code drafts that change it.
//
// A project's code lives in its folder `code`, a git repository that the application makes
// itself (`initialize`) and then trusts only while the digest pinned in
// code-review/managed-config.sha256 still matches code/.git/config and code/.git/info/attributes
// (`trusted`). Every git command on a made repository checks the pin first and runs nothing when
// it fails, so a filter or other setting planted in the repository's configuration never runs. A
// person's own checkout is never adopted: a `code` folder that already holds git metadata, or is
// a symbolic link, is refused.
//
// Every git command runs /usr/bin/git with fixed `-c` overrides (no hooks, no file-system monitor,
// no attributes file, no signing, no detached housekeeping, the product's own identity), an
// environment that holds only PATH, LANG and three GIT_ variables, standard input empty, and the
// caller's working folder. Standard output is read as it comes, up to 25 MiB: one byte more and
// the whole process group is killed and the command refused. Only the first 1,000 characters of
// standard error are kept. There is no deadline; git runs in a process group of its own
// (util/spawn), and whatever is left of that group when git ends is killed, so nothing git
// started outlives the call.
//
// All functions take the project folder and keep no state between calls but the repositories'
// turns (`Turn`). No git command runs with the app lock held: a command that runs git reads and
// stores the project's state in short steps under the app lock (`Locked`) and runs git between
// them, holding only its turn at the repository, so one git command runs at a time in a
// repository and every view answers meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::flow {
class Studio;
struct Dispatch;
}  // namespace noxel_core::flow

namespace noxel_core::policy {
struct Action;
}  // namespace noxel_core::policy

namespace noxel_core::code_review {

namespace fs = std::filesystem;

// The most standard output any git command may give.
inline constexpr std::size_t kMaxGitOutput = 26'214'400;
// How much of standard error a failure sentence shows, in characters.
inline constexpr std::size_t kErrorChars = 1000;

// The author of every commit the application makes.
inline constexpr std::string_view kAuthorName = "Fern Hive";
inline constexpr std::string_view kAuthorEmail = "studio@fernhive.invalid";

// Runs one git command in the project's repository folder `code` once `trusted` holds (else its
// sentence, and nothing runs); gives its standard output. Fails with "Git unavailable: {}" when
// git cannot be started (a missing folder included), "Git operation failed: {}" with the first
// 1,000 characters of standard error when it does not end with status 0, "Code diff exceeds
// 25 MB" past 26,214,400 bytes of output, and "Code diff is not UTF-8".
Result<std::string> git(const fs::path& project, const std::vector<std::string>& args);

// The same in the worktree of `task` (tasks/{task}), which must also still be the worktree the
// repository made for the task: its `.git` file names code/.git/worktrees/{task}, and that folder
// leads back to code/.git. Else "Code worktree does not belong to the managed repository; no
// command was run".
Result<std::string> worktree_git(const fs::path& project, std::string_view task, const std::vector<std::string>& args);

// The runner beneath `git`, for any program: `args` follow the program's name, `environment`
// holds "NAME=value" entries and is all the child sees. Same capture, limits and sentences.
Result<std::string> run_as_git(const fs::path& program, const std::vector<std::string>& args, const fs::path& folder,
                               const std::vector<std::string>& environment);

// Makes the repository on first use: `code` (and the empty template folder) is created, git's
// `init` runs with that template, every file of the code walk is added, one commit "Initial
// approved project code" is made (also for an empty folder) and the configuration's SHA-256 is
// pinned. Once the pin exists it only answers `clean`. Ends with `clean`, so files the walk
// leaves out (hidden files, large files, dependency folders) make it fail with the
// unreviewed-changes sentence, every time, until they are removed.
Result<void> initialize(const fs::path& project);

// Nothing when the pin file holds exactly the digest of the repository's configuration: the
// SHA-256 of code/.git/config, followed, while code/.git/info/attributes exists, by a line feed
// and that file's SHA-256. "Not an app-managed code repository" without a pin, "Managed Git
// configuration changed; no command was run" when it differs.
Result<void> trusted(const fs::path& project);

// Nothing when tasks/{task}/.git is the link file git wrote for the task's worktree (see
// `worktree_git`).
Result<void> worktree_linked(const fs::path& project, std::string_view task);

// The repository's current commit id, as `git rev-parse HEAD` gives it.
Result<std::string> head(const fs::path& project);

// The same commit id read from the repository's files, running no program: once `trusted`
// holds, HEAD, the ref it names and each ref that one names in turn (five names at most, each a
// valid name below refs/), every ref read loose or, where no loose file is, from packed-refs, as
// git reads them. A ref file or a symbolic link at a ref's place that names a ref is followed
// like git follows it; a link that names anything else, and anything but a regular file, is
// not read. Fails where git could not name a commit either (a missing ref, a broken ref file, a
// loop of names); the id is given in lower case, as git gives it.
Result<std::string> read_head(const fs::path& project);

// Nothing when git reports no modified, staged, untracked or ignored file.
Result<void> clean(const fs::path& project);

// Whether a task id can name a draft, a patch and a task folder: 1 to 64 ASCII letters, digits,
// '-' and '_'.
bool valid_task(std::string_view task);

// code-review/drafts/{task}.json in the project folder; fails with "Invalid code task id".
Result<fs::path> path(const fs::path& project, std::string_view task);

// ---- Working beside the app lock ----
//
// git may take as long as the repository and the disk make it, so no git command runs with the
// app lock held. A command that runs git holds its turn at the repository (`Turn`) from its first
// read to its last store; it reads and stores the project's state in short steps, each under the
// app lock (`Locked`), and runs git and writes the worktree's files between them.

// One step with the run ledger of the command's project.
using StudioStep = std::function<Result<void>(flow::Studio&)>;
// Runs one step with the Studio of the project the command began in, under the app lock; fails
// with its own sentence, running nothing, when that project is no longer the open one.
using Locked = std::function<Result<void>(const StudioStep&)>;

// The Locked of a caller that holds `studio` alone, with no app lock to take (a test, a tool).
Locked holding(flow::Studio& studio);

// The code lock: one code command at a time in a project's repository, and one step of a code
// writer beginning or finishing there (its code is read from or copied into the project's code).
// Taken without the app lock held; the app lock is taken inside it, never the other way round. A
// thread that holds a repository's turn may take it again (a step's begin that prepares its
// worktree): the inner turn waits for nothing and leaves the turn held. A turn left by an
// exception may have left the repository half changed, so that repository's lock breaks for good:
// every later turn at it stops with std::runtime_error("code lock").
class Turn {
 public:
  // Waits until no other thread holds the turn at the repository of `project`, then holds it.
  explicit Turn(const fs::path& project);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::string repository_;
  int failures_;
  bool inner_ = false;
};

inline constexpr std::string_view kCodeLock = "code lock";

// ---- Code drafts ----
//
// A step that writes code never writes into the project's code. Its task folder becomes a
// detached worktree of the repository (`prepare`), its writer answers with a JSON file bundle
// (`finish` checks it), the files are written into the worktree once the action policy allows
// exactly these files (`stage`), and the difference to the starting commit waits as the draft's
// patch for a named reviewer.

// One file of a bundle: a relative path with '/' between parts, and its complete new content.
struct File {
  std::string path;
  std::string content;

  bool operator==(const File&) const = default;
};

// What a code writer answers: {"summary": text, "files": [{"path", "content"}, ...]} and nothing
// else (or the positional forms [summary, files] and [path, content]).
struct Bundle {
  std::string summary;
  std::vector<File> files;

  bool operator==(const Bundle&) const = default;
};

enum class Status { Drafting, NeedsPermission, Pending, NoChanges, Stale, Applying, Applied, Rejected, Superseded };

// "drafting", "needs_permission", "pending", "no_changes", "stale", "applying", "applied",
// "rejected", "superseded".
std::string_view name(Status status);

// One draft per task, stored as code-review/drafts/{task}.json.
struct Draft {
  std::string task;
  std::string stage;       // the plan step the task runs
  std::string role;        // the step's owner, who writes the code
  std::string scope;       // the approval hash when the draft was prepared
  std::string base;        // the commit the worktree started from
  std::string patch_hash;  // hex SHA-256 of `patch`; empty until staged
  std::string patch;       // empty until staged
  std::vector<File> files;  // empty until finished
  Status status = Status::Drafting;
  std::string summary;  // empty until finished

  bool operator==(const Draft&) const = default;
};

// Reads a bundle from the whole text (white space around it allowed); the JSON reader's message
// on failure.
Result<Bundle> read_bundle(std::string_view text);
// The bundle as compact JSON {"summary", "files"}.
std::string bundle_text(const Bundle& bundle);

// The bundle's limits: a summary that is not blank and at most 16,000 bytes, at most 50 files,
// each path a usable repository path that is not `artifact.md`, has no hidden part (but
// `.gitignore`) and appears once, each content at most 1 MiB and free of anything that looks
// like a secret (personal data alone passes), all contents together at most 10 MiB.
Result<void> validate(const Bundle& bundle);
Result<void> validate(std::string_view summary, const std::vector<File>& files);

// The draft's file text: the ten members in declared order, pretty, no final line feed.
std::string draft_text(const Draft& draft);
Result<Draft> read_draft(std::string_view text);

// Reads a task's draft: "Invalid code task id", the system's error text, or the JSON reader's
// message.
Result<Draft> load(const fs::path& project, std::string_view task);
// Writes the draft atomically, making code-review/drafts when missing.
Result<void> save(const fs::path& project, const Draft& draft);
// Every draft, sorted by task id in byte order. Fails with "Code draft metadata must be a regular
// file" for a *.json entry that is not one, or with the first draft that cannot be read.
Result<std::vector<Draft>> list(const fs::path& project);
// `list` as a JSON array, each draft's files emptied.
Result<json::Value> summary(const fs::path& project);

// The action that covers writing a draft's files: a write of "draft-files" at the draft's step,
// carrying the SHA-256 of the compact JSON of its files, so an approval covers exactly those
// paths and bytes.
policy::Action write_action(const Draft& draft);

// Each command below comes twice: given the Locked of the project whose folder is `project`, it
// takes its turn at that repository and runs git outside the app lock; given the Studio itself,
// it is the same for a caller that holds the Studio alone (`holding`).

// Starts a code step: checks that `role` owns the step and may write, makes the repository on
// first use, turns the empty task folder into a detached worktree at the current commit and
// records the draft as drafting ("code.worktree").
Result<void> prepare(const Locked& locked, const fs::path& project, const flow::Dispatch& dispatch,
                     std::string_view role, std::int64_t at);
Result<void> prepare(flow::Studio& studio, const flow::Dispatch& dispatch, std::string_view role, std::int64_t at);

// Ends a code step: the approval must be the one the draft was prepared under, and the task's
// artifact.md must be exactly a valid JSON file bundle; the draft then waits for permission to
// write its files, and `stage` runs. True when the patch was recorded, false while the policy
// asks.
Result<bool> finish(const Locked& locked, const fs::path& project, std::string_view task, std::int64_t at);
Result<bool> finish(flow::Studio& studio, std::string_view task, std::int64_t at);

// Writes a draft's files into its worktree once the policy allows exactly these files, and
// records the difference to its base as the patch ("code.proposed"): pending, or no_changes for
// an empty patch. False, changing nothing, while the action waits for a person's decision.
Result<bool> stage(const Locked& locked, const fs::path& project, std::string_view task, std::int64_t at);
Result<bool> stage(flow::Studio& studio, std::string_view task, std::int64_t at);

// Closes the draft of `task` when a person could no longer act on it: a draft still drafting,
// waiting for permission or pending, made under another approval than the one that stands now
// (the plan was edited while its step ran), becomes superseded ("code.superseded"), so that the
// step can run again. Anything else is left as it is. The caller holds the repository's turn or
// the draft's step (the App's lock inside it).
Result<void> withdraw(flow::Studio& studio, std::string_view task, std::int64_t at);

// ---- Review ----

// A named reviewer's decision on a draft, bound to the patch hash the reviewer saw. Rejecting
// marks it rejected. Approving needs the plan approved as when the draft was prepared, a clean
// repository still at the draft's base (else the draft turns stale), paths no other role has
// applied, and the policy's permission for writing to the code (when the policy asks, this
// approval is the decision); the patch is then applied and committed as one commit.
Result<void> decide(const Locked& locked, const fs::path& project, std::string_view task,
                    std::string_view patch_hash, bool approve, std::string_view by, std::int64_t at);
Result<void> decide(flow::Studio& studio, std::string_view task, std::string_view patch_hash, bool approve,
                    std::string_view by, std::int64_t at);

// Replaces a stale draft by a new one for the task "{task}-r{n}" (the first n whose task folder
// does not exist), prepared at the current commit `base` with the corrected bundle and finished
// at once; the stale draft becomes superseded. Gives the new task id.
Result<std::string> reconcile(const Locked& locked, const fs::path& project, std::string_view task,
                              std::string_view base, const Bundle& bundle, std::int64_t at);
Result<std::string> reconcile(flow::Studio& studio, std::string_view task, std::string_view base,
                              const Bundle& bundle, std::int64_t at);

// Always refuses: with the policy's refusal, or, when installing is authorized, because no
// command runs without tested isolation. Runs no program, so it needs no turn.
Result<void> dependency_install(flow::Studio& studio, std::string_view task, std::int64_t at);

}  // namespace noxel_core::code_review
