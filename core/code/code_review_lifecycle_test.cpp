/*
 * Drives code drafts through their life in a real project under a temp folder: a step is
 * dispatched, its worktree prepared, an answer written as artifact.md, finish or stage turns that
 * answer into a patch, and decide applies or rejects the patch by its hash. The fixture holds the
 * folder, the project root and the Studio, and its helpers chain those calls in that order.
 * Outcomes are read back from three places: the saved Draft, the journal's code.* events, and the
 * files and commits under code. Refusals are compared word for word, so changing a sentence means
 * changing it here too.
 */
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "code/code_review.hpp"
#include "code/code_review_internal.hpp"
#include "code/code_review_test_support.hpp"
#include "store/flow.hpp"
#include "store/policy.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::code_review {
namespace {

using testkit::read_file;

// The two steps have different roles, which gives the ownership test a second writer. Tests that
// need a changed plan copy this one and edit a field. Setting the unedited plan again and
// approving it brings back the approval that earlier drafts were made for, and ReviewRefusals
// relies on that.
plan::Plan code_plan() {
  plan::Plan p;
  p.brief = "Build the landing page.";
  p.stages = {plan::Stage{"build", "Build", "builder", "", {}, std::nullopt},
              plan::Stage{"design", "Design", "architect", "", {"build"}, std::nullopt}};
  p.team = {{"builder", "R3", "claude-sonnet-5-5", "medium"}, {"architect", "R3", "claude-sonnet-5-5", "medium"}};
  return p;
}

// Builds the answer with bundle_text, so a test's answer has the JSON shape that finish accepts.
// The default summary is the one AskedWriteThenReviewedApplication expects to find in the draft.
std::string bundle_of(const std::vector<File>& files, const std::string& summary = "Adds the page") {
  return bundle_text(Bundle{summary, files});
}

// A project with the two-step code plan, its policy set by `tune` and approved by Ada.
class CodeDrafts : public ::testing::Test {
 protected:
  void SetUp() override { setup([](policy::Matrix&) {}); }

  // Tests call this again from their bodies to set another policy or to begin a new round. Each
  // call makes a new project, so task numbering starts over and the first task is t1 again.
  template <typename Tune>
  void setup(Tune&& tune) {
    // The Studio is dropped before emplace replaces the folder its project lives in.
    studio_.reset();
    dir_.emplace();
    auto project = workspace::Project::create(dir_->path(), "demo", "brief", 1);
    ASSERT_TRUE(project) << project.error();
    root_ = project->root();
    auto studio = flow::Studio::open(*project, [] { return 1'700'000'000ULL; });
    ASSERT_TRUE(studio) << studio.error();
    studio_.emplace(std::move(*studio));
    ASSERT_TRUE(studio_->set_plan(code_plan(), 10));
    // The matrix starts from the plan's defaults and tune changes single cells. It is set before
    // approve, so the approval is given with the tuned policy in place.
    policy::Matrix matrix = policy::defaults(code_plan());
    tune(matrix);
    auto set = studio_->set_policy(matrix, 11);
    ASSERT_TRUE(set) << set.error();
    ASSERT_TRUE(studio_->approve("Ada", 12));
  }

  flow::Studio& studio() { return *studio_; }
  const fs::path& root() const { return root_; }

  // Dispatches the step and prepares its draft; gives the task id.
  std::string start(const std::string& step, const std::string& role) {
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, so they fit only
    // functions that return void.
    auto dispatch = studio().dispatch(step, 20);
    EXPECT_TRUE(dispatch) << dispatch.error();
    auto prepared = prepare(studio(), *dispatch, role, 21);
    EXPECT_TRUE(prepared) << prepared.error();
    return dispatch->task;
  }

  // Puts the writer's reply where finish looks for it, inside the task folder that is also the
  // step's worktree. Writing again replaces the earlier answer, which lets one draft be tried with
  // several texts.
  void answer(const std::string& task, const std::string& text) {
    testkit::write_file(root() / "tasks" / task / "artifact.md", text);
  }

  // Starts, answers and finishes a step whose role may write at once; gives the task id.
  std::string staged(const std::string& step, const std::string& role, const std::vector<File>& files) {
    const std::string task = start(step, role);
    answer(task, bundle_of(files));
    auto finished = finish(studio(), task, 30);
    EXPECT_TRUE(finished) << finished.error();
    // Two checks in one: finish did not fail, and it gave true, meaning the draft was staged in
    // this call. A false would mean it still waits for write permission.
    EXPECT_TRUE(finished && *finished);
    return task;
  }

  // Reads the draft from disk on each call, so a test sees what was saved and not a copy it
  // already holds. If loading fails the test is marked failed and an empty Draft is returned, so
  // the caller's own comparisons can still run.
  Draft draft(const std::string& task) {
    auto d = load(root(), task);
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Draft{};
  }

  // Keeps the journal's order but drops the other kinds, such as policy.approved, so tests can
  // compare the sequence of code events exactly.
  std::vector<journal::Event> code_events() {
    auto all = studio().journal().events_since(0);
    EXPECT_TRUE(all);
    std::vector<journal::Event> out;
    for (auto& e : *all)
      if (e.kind.starts_with("code.")) out.push_back(std::move(e));
    return out;
  }

  // Gives one commit subject per line, newest first. A git failure returns its error text instead,
  // which then shows up in the failed comparison.
  std::string commits() {
    auto out = git(root(), {"log", "--format=%s"});
    return out ? *out : out.error();
  }

 private:
  std::optional<testkit::TempDir> dir_;
  fs::path root_;
  std::optional<flow::Studio> studio_;
};

// Follows one draft through Drafting, NeedsPermission, Pending and Applied. Two separate decisions
// are needed: Ada allows the files to be written into the worktree, and later the reviewer allows
// the patch into the project's code.
TEST_F(CodeDrafts, AskedWriteThenReviewedApplication) {
  setup([](policy::Matrix& m) { m["builder"][policy::Tool::Write] = policy::Permission::Ask; });
  const std::string task = start("build", "builder");
  EXPECT_EQ(task, "t1");
  // In a linked worktree .git is a plain file that names the repository; in a checkout of its own
  // it would be a folder.
  EXPECT_TRUE(fs::is_regular_file(root() / "tasks/t1/.git"));
  Draft d = draft(task);
  EXPECT_EQ(d.status, Status::Drafting);
  // The scope ties the draft to the approval it was made under, and the base to the commit it
  // started from. Later calls compare both with the current state to tell whether the draft still
  // stands.
  EXPECT_EQ(d.scope, studio().approval_hash().value());
  EXPECT_EQ(d.base, head(root()).value());
  EXPECT_EQ(d.role, "builder");
  EXPECT_EQ(d.stage, "build");

  const std::vector<File> files = {{"src/app.js", "export const answer = 42;\n"}, {"index.html", "<p>hi</p>\n"}};
  // White space around the JSON is accepted. Code fences or prose around it are not, as
  // FinishingRefusals shows.
  answer(task, "  " + bundle_of(files) + "\n");
  auto finished = finish(studio(), task, 30);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(*finished);
  d = draft(task);
  EXPECT_EQ(d.status, Status::NeedsPermission);
  // The answer is already parsed and saved while permission is outstanding, so a later stage call
  // can work from the draft. The worktree itself must not hold the files yet.
  EXPECT_EQ(d.files, files);
  EXPECT_EQ(d.summary, "Adds the page");
  EXPECT_FALSE(fs::exists(root() / "tasks/t1/src/app.js"));

  // Still waiting: nothing changes, and the action is asked once.
  auto again = stage(studio(), task, 31);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  const std::string scope = studio().approval_hash().value();
  auto waiting = policy::pending(studio().journal(), scope).value();
  ASSERT_EQ(waiting.size(), 1u);
  // The action's id follows from the draft and the scope, so the test can compute it again and
  // expect the same one in the pending list.
  const std::string id = write_action(d).id(scope);
  EXPECT_EQ(waiting[0]["id"], id);

  const std::string ids[] = {id};
  ASSERT_TRUE(studio().decide_actions(ids, true, "Ada", 32));
  // The same call that gave false before the decision now finds the permission, writes the files
  // into the worktree and records the patch.
  auto staged_now = stage(studio(), task, 33);
  ASSERT_TRUE(staged_now) << staged_now.error();
  EXPECT_TRUE(*staged_now);
  d = draft(task);
  EXPECT_EQ(d.status, Status::Pending);
  // The hash is the SHA-256 of the patch text. decide has to be given it, which binds the
  // reviewer's answer to the exact patch that was shown.
  EXPECT_EQ(d.patch_hash, hash::sha256_hex(d.patch));
  EXPECT_NE(d.patch.find("+++ b/src/app.js"), std::string::npos);
  EXPECT_NE(d.patch.find("+export const answer = 42;"), std::string::npos);
  // The project's code is untouched until a reviewer applies the draft.
  EXPECT_FALSE(fs::exists(root() / "code/src/app.js"));

  auto applied = decide(studio(), task, d.patch_hash, true, "Local user", 40);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(commits(), "Apply explicitly reviewed code draft\nInitial approved project code\n");
  EXPECT_EQ(read_file(root() / "code/src/app.js"), "export const answer = 42;\n");
  EXPECT_EQ(draft(task).status, Status::Applied);
  EXPECT_TRUE(clean(root()));
  // The applied patch is also kept beside the drafts, byte for byte.
  EXPECT_EQ(read_file(root() / "code-review/t1.patch"), d.patch);

  const auto events = code_events();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  // Waiting for permission adds no code event: code.proposed comes once there is a patch.
  // code.apply_started comes before code.applied, so the journal tells an application that began
  // from one that ended.
  EXPECT_EQ(kinds, (std::vector<std::string>{"code.worktree", "code.proposed", "code.apply_started", "code.applied"}));
  EXPECT_EQ(events[0].payload, (json::Value{{"task", "t1"}, {"stage", "build"}, {"base", d.base}, {"role", "builder"}}));
  EXPECT_EQ(events[1].payload, (json::Value{{"task", "t1"},
                                            {"stage", "build"},
                                            {"base", d.base},
                                            {"patch_hash", d.patch_hash},
                                            {"status", "pending"},
                                            {"role", "builder"}}));
  EXPECT_EQ(events[2].payload, (json::Value{{"task", "t1"},
                                            {"by", "Local user"},
                                            {"base", d.base},
                                            {"patch_hash", d.patch_hash},
                                            {"role", "builder"}}));
  // base is the commit the draft was made from and head the one the application created. paths
  // keeps the bundle's order and is not sorted: src/app.js stands before index.html, as in files.
  EXPECT_EQ(events[3].payload, (json::Value{{"task", "t1"},
                                            {"stage", "build"},
                                            {"role", "builder"},
                                            {"by", "Local user"},
                                            {"base", d.base},
                                            {"head", head(root()).value()},
                                            {"patch_hash", d.patch_hash},
                                            {"paths", {"src/app.js", "index.html"}}}));
  // Writing to the code asked, and the reviewer's approval was the decision.
  auto all = studio().journal().events_since(0).value();
  // Ada's earlier permission is also a policy approval, so the name is what singles out the one
  // that decide recorded.
  const bool reviewer_decided = std::any_of(all.begin(), all.end(), [](const journal::Event& e) {
    return e.kind == "policy.approved" && e.payload.value("by", "") == "Local user";
  });
  EXPECT_TRUE(reviewer_decided);
}

// Write permission covers the files' contents and not just the task. Ada allows a.js holding
// "1\n"; once it holds "2\n" the action has another id, so stage finds no approval for it and
// gives false, which is waiting and not an error.
TEST_F(CodeDrafts, ChangedFilesNeedANewApproval) {
  setup([](policy::Matrix& m) { m["builder"][policy::Tool::Write] = policy::Permission::Ask; });
  const std::string task = start("build", "builder");
  answer(task, bundle_of({{"a.js", "1\n"}}));
  ASSERT_FALSE(finish(studio(), task, 30).value());
  const std::string scope = studio().approval_hash().value();
  const std::string ids[] = {write_action(draft(task)).id(scope)};
  ASSERT_TRUE(studio().decide_actions(ids, true, "Ada", 31));

  // Another byte in a file: the approval no longer covers it.
  Draft d = draft(task);
  d.files[0].content = "2\n";
  // Saved straight into the draft's record without going through finish, so the stored content is
  // the one thing that differs from what was approved.
  ASSERT_TRUE(save(root(), d));
  auto staged_now = stage(studio(), task, 32);
  ASSERT_TRUE(staged_now) << staged_now.error();
  EXPECT_FALSE(*staged_now);
  EXPECT_EQ(draft(task).status, Status::NeedsPermission);
}

// A clean filter planted where git would find it: it leaves a marker file when it runs.
void plant_filter(const fs::path& git_dir, const fs::path& marker) {
  // The filter needs both halves: the config section defines its command, and info/attributes
  // assigns it to each path. The old config is kept and extended so that git can still read it.
  // The closing `cat` passes the content through, so git would go on normally and the marker would
  // be the sign that the filter ran.
  const std::string config = read_file(git_dir / "config");
  testkit::write_file(git_dir / "config",
                      config + "[filter \"planted\"]\n\tclean = touch " + marker.string() + "; cat\n");
  fs::create_directories(git_dir / "info");
  testkit::write_file(git_dir / "info/attributes", "* filter=planted\n");
}

// Each case changes the repository after write permission was given and before stage is called.
// The refusal therefore comes from the check of the repository and not from a missing permission.
TEST_F(CodeDrafts, StagingRunsNothingPlantedInTheRepository) {
  const std::string changed = "Managed Git configuration changed; no command was run";
  const std::string unlinked = "Code worktree does not belong to the managed repository; no command was run";
  struct Case {
    std::string name;
    // Plants a filter for the task's worktree; `foreign` is an empty folder outside the project.
    std::function<void(const fs::path& root, const fs::path& foreign, const fs::path& marker)> plant;
    std::string refusal;
  } cases[] = {
      {"filter in the repository's config and attributes",
       [](const fs::path& root, const fs::path&, const fs::path& marker) { plant_filter(root / "code/.git", marker); },
       changed},
      {"worktree link names another repository",
       [](const fs::path& root, const fs::path& foreign, const fs::path& marker) {
         // The foreign folder is not a managed project, so git is run there without the pin check.
         ASSERT_TRUE(unpinned_git(foreign, {"init", "--quiet"}));
         plant_filter(foreign / ".git", marker);
         // A `gitdir:` line is how a worktree names its repository. With this one, git would read
         // the foreign repository's config and attributes, and so its filter.
         testkit::write_file(root / "tasks/t1/.git", "gitdir: " + (foreign / ".git").string() + "\n");
       },
       unlinked},
      {"worktree's common folder names another repository",
       [](const fs::path& root, const fs::path& foreign, const fs::path& marker) {
         ASSERT_TRUE(unpinned_git(foreign, {"init", "--quiet"}));
         plant_filter(foreign / ".git", marker);
         // Here the worktree's own .git file stays as it was. git follows commondir to find the
         // shared config and info folder, so this second link has to be checked as well.
         testkit::write_file(root / "code/.git/worktrees/t1/commondir", (foreign / ".git").string() + "\n");
       },
       unlinked},
      {"worktree link is a symbolic link",
       [](const fs::path& root, const fs::path&, const fs::path&) {
         const fs::path link = root / "tasks/t1/.git";
         // The link file is moved aside unchanged and reached through a symbolic link. What it
         // says is still right, so the kind of file is the reason for the refusal. No filter is
         // planted in this case.
         fs::rename(link, root / "tasks/t1.git");
         fs::create_symlink(root / "tasks/t1.git", link);
       },
       unlinked},
  };
  for (const auto& c : cases) {
    // Each case gets a new project, because the plants leave the repository altered.
    setup([](policy::Matrix& m) { m["builder"][policy::Tool::Write] = policy::Permission::Ask; });
    const std::string task = start("build", "builder");
    // The plants spell out tasks/t1 and worktrees/t1, so they would miss their target under any
    // other task id.
    ASSERT_EQ(task, "t1");
    answer(task, bundle_of({{"src/app.js", "export const answer = 42;\n"}}));
    ASSERT_FALSE(finish(studio(), task, 30).value()) << c.name;
    const std::string scope = studio().approval_hash().value();
    const std::string ids[] = {write_action(draft(task)).id(scope)};
    ASSERT_TRUE(studio().decide_actions(ids, true, "Ada", 31));

    // Both paths lie beside the project root and not inside it, so neither counts as a change to
    // the project.
    const fs::path foreign = root().parent_path() / "foreign";
    const fs::path marker = root().parent_path() / "filter-ran";
    fs::create_directories(foreign);
    c.plant(root(), foreign, marker);
    auto staged_now = stage(studio(), task, 32);
    // The right sentence alone would not be enough: a refusal given after git had run the filter
    // would leave the marker. So the test also checks that nothing ran and that no file was
    // written.
    EXPECT_FALSE(fs::exists(marker)) << c.name;
    EXPECT_FALSE(fs::exists(root() / "tasks/t1/src/app.js")) << c.name;
    EXPECT_FALSE(staged_now) << c.name;
    if (!staged_now) {
      EXPECT_EQ(staged_now.error(), c.refusal) << c.name;
    }
    // The refusal does not use up the draft, which still waits as it did before the call.
    EXPECT_EQ(draft(task).status, Status::NeedsPermission) << c.name;
  }
}

// Both drafts start from the same commit. Applying the first moves the head, so the second no
// longer fits and has to be reconciled. The two rounds differ in the name given to the new task:
// normally the old id with -r1, but -r2 when a folder for -r1 is already there.
TEST_F(CodeDrafts, StaleBaseAndReconciliation) {
  for (bool taken : {false, true}) {
    // Called by hand so that each round has a project of its own; the one gtest set up before the
    // body is replaced.
    SetUp();
    const std::string first = staged("build", "builder", {{"src/a.js", "a\n"}});
    const std::string second = staged("build", "builder", {{"src/b.js", "b\n"}});
    ASSERT_TRUE(decide(studio(), first, draft(first).patch_hash, true, "Local user", 40));

    const Draft old = draft(second);
    // The refusal also changes the draft to Stale, and reconcile below depends on that status.
    auto refused = decide(studio(), second, old.patch_hash, true, "Local user", 41);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Stale base: reconcile against the current code; nothing was overwritten");
    EXPECT_EQ(draft(second).status, Status::Stale);
    EXPECT_EQ(commits(), "Apply explicitly reviewed code draft\nInitial approved project code\n");

    const std::string now = head(root()).value();
    const Bundle corrected{"Adds b", {{"src/b.js", "b\n"}}};
    // reconcile needs both conditions at once, and each call breaks one of them: first a stale
    // draft with its old base, then the current base with a draft that was already applied. Both
    // give the same sentence, and neither may leave a task folder behind.
    auto wrong_base = reconcile(studio(), second, old.base, corrected, 42);
    ASSERT_FALSE(wrong_base);
    EXPECT_EQ(wrong_base.error(), "Reconciliation needs the current exact base and a stale proposal");
    auto not_stale = reconcile(studio(), first, now, corrected, 42);
    ASSERT_FALSE(not_stale);
    EXPECT_EQ(not_stale.error(), "Reconciliation needs the current exact base and a stale proposal");
    EXPECT_FALSE(fs::exists(root() / "tasks" / (second + "-r1")));

    if (taken) fs::create_directories(root() / "tasks" / (second + "-r1"));
    auto next = reconcile(studio(), second, now, corrected, 43);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, second + (taken ? "-r2" : "-r1"));
    // The old draft is closed when the new one is made, so two drafts for the same work never
    // stand open together here.
    EXPECT_EQ(draft(second).status, Status::Superseded);
    const Draft fresh = draft(*next);
    EXPECT_EQ(fresh.status, Status::Pending);
    // The new draft starts from the current head, which is why decide accepts it below where it
    // refused the old one.
    EXPECT_EQ(fresh.base, now);
    EXPECT_EQ(fresh.role, "builder");
    EXPECT_EQ(fresh.summary, "Adds b");
    const auto events = code_events();
    EXPECT_EQ(events.back().kind, "code.reconciled");
    EXPECT_EQ(events.back().payload, (json::Value{{"from", second}, {"task", *next}, {"base", now}}));

    ASSERT_TRUE(decide(studio(), *next, fresh.patch_hash, true, "Local user", 44));
    // The file from the first draft is still there after the second change, although the second
    // draft was first written without it.
    EXPECT_EQ(read_file(root() / "code/src/a.js"), "a\n");
    EXPECT_EQ(read_file(root() / "code/src/b.js"), "b\n");
  }
}

// The builder applies src/app.js first, so the architect's later draft is refused because of that
// one path, even though it also brings a new file. Each draft here is started after the last
// application, so its base is current and a stale base cannot be the reason.
TEST_F(CodeDrafts, PathsBelongToTheRoleThatFirstAppliedThem) {
  const std::string built = staged("build", "builder", {{"src/app.js", "1\n"}});
  ASSERT_TRUE(decide(studio(), built, draft(built).patch_hash, true, "Local user", 40));

  const std::string designed = staged("design", "architect", {{"docs/plan.md", "p\n"}, {"src/app.js", "2\n"}});
  auto refused = decide(studio(), designed, draft(designed).patch_hash, true, "Local user", 41);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "src/app.js belongs to another writer; reconcile through its owner");
  // Unlike a stale base, a clash of owners leaves the draft pending.
  EXPECT_EQ(draft(designed).status, Status::Pending);

  const std::string again = staged("build", "builder", {{"src/app.js", "3\n"}});
  auto accepted = decide(studio(), again, draft(again).patch_hash, true, "Local user", 42);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(read_file(root() / "code/src/app.js"), "3\n");
}

TEST_F(CodeDrafts, PreparingRefusals) {
  auto dispatch = studio().dispatch("build", 20).value();
  struct Case {
    // The first case names a step the plan does not have; the second gives a real step to a role
    // that does not own it.
    flow::Dispatch dispatch;
    std::string role;
    std::string error;
  } cases[] = {
      {flow::Dispatch{dispatch.task, "nope", dispatch.folder, 0}, "builder", "Unknown code step"},
      {dispatch, "architect", "Code worktree role does not own this step"},
  };
  for (const auto& c : cases) {
    auto refused = prepare(studio(), c.dispatch, c.role, 21);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }

  // One stray file is enough for a refusal, and the refusal comes before git has registered any
  // worktree.
  testkit::write_file(dispatch.folder / "leftover.txt", "x");
  auto busy = prepare(studio(), dispatch, "builder", 21);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Code worktree needs a fresh empty task folder");
  EXPECT_FALSE(fs::exists(root() / "code/.git/worktrees"));

  // Under Ask, prepare goes ahead and the question comes when the draft is finished. Under Deny it
  // stops here, before the code repository is even made.
  setup([](policy::Matrix& m) { m["builder"][policy::Tool::Write] = policy::Permission::Deny; });
  auto denied = prepare(studio(), studio().dispatch("build", 20).value(), "builder", 21);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Code writes are denied for this role");
  EXPECT_FALSE(fs::exists(root() / "code"));
}

TEST_F(CodeDrafts, FinishingRefusals) {
  const std::string no_bundle = "Code writer did not return the required JSON file bundle; no code was applied";
  const std::string task = start("build", "builder");
  const std::string good = bundle_of({{"a.js", "1\n"}});
  // The answer has to be the JSON object and nothing else: a code fence, a sentence before it, an
  // unknown key beside files and an unknown key inside a file are each refused. The draft stays in
  // Drafting, so the loop can try the next text on the same task.
  for (const std::string& text : {"```json\n" + good + "\n```", "Here it is: " + good,
                                  std::string(R"({"summary":"s","files":[],"language":"js"})"),
                                  std::string(R"({"summary":"s","files":[{"path":"a","content":"b","mode":"x"}]})")}) {
    answer(task, text);
    auto refused = finish(studio(), task, 30);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), no_bundle) << text;
    EXPECT_EQ(draft(task).status, Status::Drafting);
  }
  // This bundle has the right shape, so it passes the parser and fails on the hidden file name
  // with a different sentence.
  answer(task, bundle_of({{".env", "x"}}));
  EXPECT_EQ(finish(studio(), task, 30).error(), "Code bundle has a reserved, duplicate, hidden or oversized file");

  // stage takes up a draft that finish left waiting for permission. This one never got past
  // Drafting.
  auto waiting = stage(studio(), task, 30);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "Code draft is not waiting for file permission in this scope");

  // A changed and re-approved plan: the draft belongs to the old approval.
  plan::Plan changed = code_plan();
  // A new title is enough for the new approval to differ from the one the draft was made under.
  changed.stages[0].title = "Build it";
  ASSERT_TRUE(studio().set_plan(changed, 31));
  ASSERT_TRUE(studio().approve("Ada", 32));
  // A valid answer this time, so the outdated approval is the one thing left to refuse.
  answer(task, good);
  auto stale = finish(studio(), task, 33);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Code draft approval is stale");
}

// An answer with no files is valid and counts as finished: finish gives true, but the draft ends
// as NoChanges, so there is nothing to review.
TEST_F(CodeDrafts, EmptyBundleHasNoChanges) {
  const std::string task = start("build", "builder");
  answer(task, bundle_of({}));
  auto finished = finish(studio(), task, 30);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished);
  const Draft d = draft(task);
  EXPECT_EQ(d.status, Status::NoChanges);
  EXPECT_EQ(d.patch, "");
  EXPECT_EQ(d.patch_hash, hash::sha256_hex(""));
}

// The plan edited while git writes and compares a draft's files: the draft is never left pending
// for an approval that no longer stands (no one could approve it), and the step runs again once
// the plan is approved.
TEST_F(CodeDrafts, APlanEditedWhileGitStagesTheDraftLeavesNoDraftPending) {
  testing::Hooks hooks;
  const std::string task = start("build", "builder");
  answer(task, bundle_of({{"a.js", "1\n"}}));
  plan::Plan changed = code_plan();
  changed.brief = "Build the landing page, in blue.";
  bool edited = false;
  // The hook sees each git command as it starts. Editing the plan at `diff` puts the change
  // between writing the files and recording the patch. The flag is set before set_plan, so the
  // edit happens once even if another diff follows.
  testing::on_git = [&](const std::string&, const std::string& command) {
    if (command != "diff" || edited) return;
    edited = true;
    ASSERT_TRUE(studio().set_plan(changed, 31));
  };
  auto finished = finish(studio(), task, 32);
  // Losing the approval midway is not an error of finish: the call succeeds and the draft is
  // closed as Superseded.
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_TRUE(edited);
  EXPECT_EQ(draft(task).status, Status::Superseded);
  EXPECT_EQ(code_events().back().kind, "code.superseded");
  // No event may ever have offered the draft for review, not even briefly before it was
  // superseded.
  for (const auto& event : code_events()) EXPECT_NE(event.kind, "code.proposed");
  // Nothing is left to decide on it; once the plan is approved the step makes a new draft.
  EXPECT_EQ(decide(studio(), task, draft(task).patch_hash, true, "Local user", 33).error(),
            "Code proposal changed or is not pending");
  // Approves the plan that the hook set, so the same step can be started again under a new task
  // id.
  ASSERT_TRUE(studio().approve("Ada", 34));
  const std::string again = staged("build", "builder", {{"a.js", "1\n"}});
  EXPECT_EQ(draft(again).status, Status::Pending);
  ASSERT_TRUE(decide(studio(), again, draft(again).patch_hash, true, "Local user", 35));
}

// A draft left pending under an approval that has changed since (the step was ended by a kill, say)
// is closed by `withdraw`; one made for the approval that stands is left alone.
TEST_F(CodeDrafts, WithdrawClosesOnlyADraftNoOneCouldApprove) {
  const std::string task = staged("build", "builder", {{"a.js", "1\n"}});
  // The approval still stands, so the call succeeds and changes nothing.
  ASSERT_TRUE(withdraw(studio(), task, 40));
  EXPECT_EQ(draft(task).status, Status::Pending);
  plan::Plan changed = code_plan();
  changed.brief = "Build the landing page, in blue.";
  ASSERT_TRUE(studio().set_plan(changed, 41));
  // Changing the plan is enough; the draft is closed without waiting for a new approval.
  ASSERT_TRUE(withdraw(studio(), task, 42));
  EXPECT_EQ(draft(task).status, Status::Superseded);
  // An unknown task counts as success, so a caller need not check first that a draft exists.
  EXPECT_TRUE(withdraw(studio(), "no-such-task", 43));
}

// Runs a series of refusals against one draft. Each obstacle is taken away before the next is
// tried, so each sentence has a single cause. The rejection near the end succeeds, which shows
// that none of the refusals had closed the draft.
TEST_F(CodeDrafts, ReviewRefusals) {
  const std::string task = staged("build", "builder", {{"a.js", "1\n"}});
  const Draft d = draft(task);
  // A name made of white space counts as no name. A hash that is not the draft's is refused for
  // both answers, but with a different sentence for approving and for rejecting.
  struct Case {
    std::string hash;
    bool approve;
    std::string by;
    std::string error;
  } cases[] = {
      {d.patch_hash, true, " \t", "Name the code reviewer"},
      {std::string(64, '0'), true, "Local user", "Code proposal changed or is not pending"},
      {std::string(64, '0'), false, "Local user", "This code proposal cannot be rejected in its current state"},
  };
  for (const auto& c : cases) {
    auto refused = decide(studio(), task, c.hash, c.approve, c.by, 40);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }

  // A patch edited on disk no longer matches the hash the reviewer saw.
  Draft edited = d;
  // The stored patch_hash still equals the one passed in, so this is refused only if the patch
  // text itself is hashed again.
  edited.patch += " ";
  ASSERT_TRUE(save(root(), edited));
  EXPECT_EQ(decide(studio(), task, d.patch_hash, true, "Local user", 40).error(),
            "Code proposal changed or is not pending");
  ASSERT_TRUE(save(root(), d));

  // A plan changed since: review waits for a new approval.
  plan::Plan changed = code_plan();
  changed.brief = "Build the landing page, in blue.";
  // Setting a plan ends the standing approval, so this refusal comes even before the question of
  // which plan the draft belongs to.
  ASSERT_TRUE(studio().set_plan(changed, 41));
  EXPECT_EQ(decide(studio(), task, d.patch_hash, true, "Local user", 42).error(),
            "Approve the current plan before reviewing code");
  // Approved again, the plan is not the one the draft was made for: the sentence says what helps.
  ASSERT_TRUE(studio().approve("Ada", 42));
  EXPECT_EQ(decide(studio(), task, d.patch_hash, true, "Local user", 42).error(),
            "This code draft was made for an earlier version of the plan: reject it, then run its step again");
  // Back to the plan the draft was made for. Its approval matches again, which leaves the stray
  // file below as the one obstacle.
  ASSERT_TRUE(studio().set_plan(code_plan(), 43));
  ASSERT_TRUE(studio().approve("Ada", 43));

  // Unreviewed changes in the code stop it too.
  testkit::write_file(root() / "code/stray.txt", "x");
  EXPECT_EQ(decide(studio(), task, d.patch_hash, true, "Local user", 44).error(),
            "Project code has unreviewed local changes; reconcile them before continuing");
  fs::remove(root() / "code/stray.txt");

  // The name is checked for being blank but is not trimmed: the event holds it with its spaces.
  ASSERT_TRUE(decide(studio(), task, d.patch_hash, false, "  Local user ", 45));
  EXPECT_EQ(draft(task).status, Status::Rejected);
  EXPECT_EQ(code_events().back().payload,
            (json::Value{{"task", task}, {"by", "  Local user "}, {"patch_hash", d.patch_hash}}));
  // A rejected draft is closed, so the right hash does not help a second time.
  EXPECT_EQ(decide(studio(), task, d.patch_hash, false, "Local user", 46).error(),
            "This code proposal cannot be rejected in its current state");

  // A draft not yet staged is rejected with the empty hash.
  const std::string drafting = start("build", "builder");
  EXPECT_EQ(decide(studio(), drafting, "x", false, "Local user", 47).error(),
            "This code proposal cannot be rejected in its current state");
  ASSERT_TRUE(decide(studio(), drafting, "", false, "Local user", 47));
}

TEST_F(CodeDrafts, DependencyInstallsNeverRun) {
  // No draft exists for this id, and the error from opening its file is passed on as it is.
  auto missing = dependency_install(studio(), "t9", 50);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const std::string task = start("build", "builder");
  // Unlike stage, which gives false while it waits, this call reports the open question as an
  // error. It still leaves an action in the pending list for someone to decide.
  auto asked = dependency_install(studio(), task, 50);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "Policy asked: DependencyInstall at build");

  const std::string scope = studio().approval_hash().value();
  auto waiting = policy::pending(studio().journal(), scope).value();
  ASSERT_EQ(waiting.size(), 1u);
  const std::string ids[] = {waiting[0]["id"].get<std::string>()};
  ASSERT_TRUE(studio().decide_actions(ids, true, "Ada", 51));
  // Permission changes the reason but not the outcome: the request is refused with or without it.
  auto blocked = dependency_install(studio(), task, 52);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "Dependency execution is blocked: no tested process/filesystem/network isolation backend; no command was "
            "run");
}

}  // namespace
}  // namespace noxel_core::code_review
