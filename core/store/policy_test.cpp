/*
 * Exercises the policy rules mostly in memory: small plans give default matrices, single entries
 * are then bent, and the resulting decision, sentence or JSON text is compared exactly. Sentences
 * and hashes are written out in full, so a change of wording or key order shows up here. Two tests
 * use a temporary folder, one for a real journal whose events are replayed and one for paths and
 * symbolic links on disk. In those two the order of steps matters, because each expectation
 * depends on what was appended or created before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/journal.hpp"
#include "store/policy.hpp"
#include "testkit/tempdir.hpp"
#include "util/hash.hpp"

namespace noxel_core::policy {
namespace {

using P = Permission;

// The rules under test read only the role of a member, so the other fields are the same for
// everyone.
plan::Plan plan_with(std::vector<std::string> roles) {
  plan::Plan p;
  p.brief = "A brief";
  for (auto& r : roles) p.team.push_back({std::move(r), "R3", "claude-sonnet-5-5", "medium"});
  return p;
}

// Lists permissions in kTools order, which the expected vectors below rely on. at() throws when a
// role or tool is missing, so a gap fails the test instead of reading as a default.
std::vector<P> row(const Matrix& m, const std::string& role) {
  std::vector<P> out;
  for (Tool t : kTools) out.push_back(m.at(role).at(t));
  return out;
}

// The payload hash is filler of the right length, 64 characters; neither evaluate nor tier looks
// at it.
Action act(Tool tool, std::string target = "out.md", std::string stage = "s1") {
  return Action{std::move(stage), tool, std::move(target), std::string(64, 'a')};
}

TEST(Policy, DefaultsForMakersAndCheckers) {
  // Three members but two distinct roles, so the repeated writer must fold into one entry.
  const Matrix m = defaults(plan_with({"writer", "reviewer", "writer"}));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(row(m, "writer"), (std::vector<P>{P::Allow, P::Allow, P::Allow, P::Deny, P::Ask, P::Ask, P::Ask}));
  EXPECT_EQ(row(m, "reviewer"), (std::vector<P>{P::Allow, P::Allow, P::Deny, P::Deny, P::Deny, P::Deny, P::Deny}));
  // The plan here names each role once because validate compares the matrix size with the team
  // size.
  EXPECT_TRUE(validate(plan_with({"writer", "reviewer"}), m).has_value());
}

TEST(Policy, UncataloguedRolesAreCheckersExceptWriter) {
  EXPECT_FALSE(checking("writer"));
  // An uncatalogued id other than "writer" would give true, so false shows that the catalog holds
  // "builder" as a making role.
  EXPECT_FALSE(checking("builder"));
  EXPECT_TRUE(checking("ux"));
  EXPECT_TRUE(checking("stylist"));
  const plan::Plan plan = plan_with({"stylist"});
  Matrix m = defaults(plan);
  EXPECT_EQ(m.at("stylist").at(Tool::Write), P::Deny);
  EXPECT_TRUE(validate(plan, m).has_value());
  // Validation applies the checker rule to an uncatalogued id only when it is "reviewer".
  m["stylist"][Tool::Write] = P::Allow;
  EXPECT_TRUE(validate(plan, m).has_value());
}

TEST(Policy, ValidationSentencesInOrder) {
  const plan::Plan plan = plan_with({"writer", "reviewer"});
  const Matrix good = defaults(plan);
  struct Case {
    const char* what;
    Matrix matrix;
    std::string sentence;
  };
  std::vector<Case> cases;
  Matrix extra = good;
  // Three roles against a team of two: the size comparison fails.
  extra["editor"] = good.at("writer");
  cases.push_back({"extra role", extra, "Policy must cover exactly the plan's roles"});
  Matrix swapped = good;
  swapped.erase("reviewer");
  // The size stays at two, so only the lookup of each team member can catch the swap.
  swapped["risk"] = good.at("reviewer");
  cases.push_back({"wrong role", swapped, "Policy must cover exactly the plan's roles"});
  Matrix short_tools = good;
  // Two faults in one matrix. Roles are visited by name, so the reviewer's missing tool is
  // reported and the writer's Shell entry is never reached.
  short_tools["reviewer"].erase(Tool::Read);
  short_tools["writer"][Tool::Shell] = P::Ask;  // later in key order than reviewer
  cases.push_back({"missing tool", short_tools, "Policy must cover every tool"});
  Matrix shell = good;
  shell["writer"][Tool::Shell] = P::Ask;
  // Both entries break a rule, and Shell comes before Delete in the enum, so the shell sentence is
  // expected.
  shell["writer"][Tool::Delete] = P::Allow;
  cases.push_back({"shell first", shell, "Shell stays denied until a tested isolation backend is available"});
  Matrix checker = good;
  // Ask is enough to break the checker rule, although a person would still decide.
  checker["reviewer"][Tool::Write] = P::Ask;
  cases.push_back({"checker writes", checker, "Checking roles cannot change files or take external actions"});
  Matrix allow = good;
  allow["writer"][Tool::DependencyInstall] = P::Allow;
  cases.push_back({"allow install", allow, "This action requires individual approval; it cannot default to Allow"});
  for (const auto& c : cases) {
    auto r = validate(plan, c.matrix);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.sentence) << c.what;
  }
  // With no team and no entries both sizes are zero and there is nothing to loop over, so the
  // empty pair is valid.
  EXPECT_TRUE(validate(plan_with({}), Matrix{}).has_value());
}

TEST(Policy, Evaluate) {
  Matrix m = defaults(plan_with({"writer", "reviewer"}));
  // These edits would not pass validate. They show that evaluate keeps its limits by itself:
  // Delete drops to Ask, Shell to Deny, and the erased Read is denied.
  m["writer"][Tool::Delete] = P::Allow;
  m["writer"][Tool::Shell] = P::Allow;
  m["writer"].erase(Tool::Read);
  struct Case {
    std::string role;
    Action action;
    P expected;
  };
  // "editor" stands for a role missing from the matrix. "./a/./b" and the empty target have no
  // ".." component and no leading slash, so the stored Allow holds for them.
  const std::vector<Case> cases = {
      {"editor", act(Tool::Read), P::Deny},          {"writer", act(Tool::Read), P::Deny},
      {"writer", act(Tool::Shell), P::Deny},         {"writer", act(Tool::Delete), P::Ask},
      {"writer", act(Tool::ExternalSend), P::Ask},   {"writer", act(Tool::Write, "../notes.md"), P::Ask},
      {"writer", act(Tool::Write, "/etc/x"), P::Ask}, {"writer", act(Tool::Write, "out/notes.md"), P::Allow},
      {"writer", act(Tool::Write, "./a/./b"), P::Allow}, {"writer", act(Tool::Write, ""), P::Allow},
      {"reviewer", act(Tool::Write), P::Deny},       {"reviewer", act(Tool::Artifact), P::Allow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate(m, c.role, c.action), c.expected) << c.role << " " << name(c.action.tool) << " " << c.action.target;
}

TEST(Policy, TiersAndIds) {
  EXPECT_EQ(act(Tool::Write, "/tmp/x").tier(), Tier::Destructive);
  // Any ".." component is enough, wherever it stands in the path.
  EXPECT_EQ(act(Tool::Write, "a/../../b").tier(), Tier::Destructive);
  EXPECT_EQ(act(Tool::Write, "report.md").tier(), Tier::Reversible);
  EXPECT_EQ(act(Tool::Read).tier(), Tier::Reversible);
  EXPECT_EQ(act(Tool::Delete).tier(), Tier::Destructive);
  EXPECT_EQ(act(Tool::DependencyInstall).tier(), Tier::Consequential);
  EXPECT_EQ(act(Tool::Shell).tier(), Tier::Consequential);

  const Action a{"s1", Tool::Delete, "old.md", "ff"};
  // Fixes the exact bytes that are hashed: compact JSON, scope first, object keys in alphabetical
  // order rather than the order in which to_json sets them.
  const std::string text = R"(["scope1",{"payload_hash":"ff","stage":"s1","target":"old.md","tool":"delete"}])";
  EXPECT_EQ(a.id("scope1"), hash::sha256_hex(text));
  EXPECT_EQ(a.id("scope1").size(), 64u);
  EXPECT_NE(a.id("scope1"), a.id("scope2"));
}

TEST(Policy, GuardsAndGuardrails) {
  const plan::Plan plan = plan_with({"writer", "editor", "reviewer"});
  Matrix m = defaults(plan);
  m["editor"][Tool::Delete] = P::Deny;
  // The writer still has Ask and the editor now has Deny. The reviewer's Deny plays no part, since
  // checkers are skipped.
  EXPECT_EQ(guard_of(m, Tool::Delete), Guard::VariesByRole);
  m["writer"][Tool::Delete] = P::Deny;
  EXPECT_EQ(guard_of(m, Tool::Delete), Guard::Never);
  EXPECT_EQ(guard_of(m, Tool::ExternalSend), Guard::AskEachTime);
  m["writer"].erase(Tool::ExternalSend);  // missing counts as deny
  EXPECT_EQ(guard_of(m, Tool::ExternalSend), Guard::VariesByRole);
  // No roles at all, and in the next line a checker alone, both leave no making role to compare,
  // which reads as Never.
  EXPECT_EQ(guard_of(Matrix{}, Tool::Delete), Guard::Never);
  EXPECT_EQ(guard_of(defaults(plan_with({"reviewer"})), Tool::Delete), Guard::Never);

  Guardrails g = guardrails(defaults(plan));
  EXPECT_EQ(json::compact(to_json(g)),
            R"({"checkers_read_only":true,"delete_files":"ask_each_time","install_software":"ask_each_time",)"
            R"("run_commands":"never","send_outside":"ask_each_time"})");
  Matrix loose = defaults(plan);
  // Ask for a checker already clears the read-only flag; erasing the entry below restores it,
  // since an absent tool is not a permission.
  loose["reviewer"][Tool::Shell] = P::Ask;
  EXPECT_FALSE(guardrails(loose).checkers_read_only);
  loose["reviewer"].erase(Tool::Shell);
  EXPECT_TRUE(guardrails(loose).checkers_read_only);
}

TEST(Policy, SetGuardrail) {
  const Matrix m = defaults(plan_with({"writer", "reviewer"}));
  auto refused = set_guardrail(m, Tool::Write, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Only sending outside, deleting and installing are set this way");
  auto off = set_guardrail(m, Tool::Delete, false);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->at("writer").at(Tool::Delete), P::Deny);
  // The checker's whole entry must be untouched by the switch.
  EXPECT_EQ(off->at("reviewer"), m.at("reviewer"));
  auto on = set_guardrail(*off, Tool::Delete, true);
  ASSERT_TRUE(on.has_value());
  // Off and on again gives back the original only because the writer's default for Delete was Ask
  // to begin with.
  EXPECT_EQ(*on, m);
}

TEST(Policy, MatrixJson) {
  const Matrix m = defaults(plan_with({"writer"}));
  // Tools appear alphabetically in the text, not in enum order, so "artifact" comes before "read".
  EXPECT_EQ(json::compact(to_json(m)),
            R"({"writer":{"artifact":"allow","delete":"ask","dependency_install":"ask","external_send":"ask",)"
            R"("read":"allow","shell":"deny","write":"allow"}})");
  auto back = read_matrix(to_json(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
  auto bad_tool = read_matrix(json::Value::parse(R"({"writer":{"fly":"allow"}})"));
  ASSERT_FALSE(bad_tool.has_value());
  EXPECT_EQ(bad_tool.error(),
            "unknown variant `fly`, expected one of `read`, `artifact`, `write`, `shell`, `external_send`, `delete`, "
            "`dependency_install`");
  auto bad_permission = read_matrix(json::Value::parse(R"({"writer":{"read":"maybe"}})"));
  ASSERT_FALSE(bad_permission.has_value());
  EXPECT_EQ(bad_permission.error(), "unknown variant `maybe`, expected one of `allow`, `ask`, `deny`");
  // An empty array is refused as well: the top level has to be a map even when it holds nothing.
  EXPECT_FALSE(read_matrix(json::Value::array()).has_value());
}

TEST(Policy, PendingFollowsDecisions) {
  testkit::TempDir dir;
  auto journal = journal::Journal::open(dir / "journal.db");
  ASSERT_TRUE(journal.has_value()) << journal.error();
  auto asked = [&](const std::string& id, const std::string& scope) {
    json::Value p = json::Value::object();
    p["id"] = id;
    p["outcome"] = "asked";
    p["scope"] = scope;
    p["tier"] = "reversible";
    ASSERT_TRUE(journal->append("policy.action", p, 1).has_value());
  };
  auto decided = [&](const std::string& kind, const std::string& id) {
    json::Value p = json::Value::object();
    p["id"] = id;
    p["by"] = "Ada";
    ASSERT_TRUE(journal->append(kind, p, 1).has_value());
  };
  asked("b", "S");
  asked("a", "S");
  asked("c", "other");
  // Same scope as the waiting actions but already denied, so "d" must not appear in the list.
  ASSERT_TRUE(journal->append("policy.action", json::Value::parse(R"({"id":"d","outcome":"denied","scope":"S"})"), 1));
  auto ids = [&]() {
    std::vector<std::string> out;
    auto list = pending(*journal, "S");
    // EXPECT is used because the ASSERT macros return without a value, which a lambda returning a
    // vector does not allow.
    EXPECT_TRUE(list.has_value());
    for (const auto& p : *list) out.push_back(p["id"]);
    return out;
  };
  // "b" was asked before "a", so this order proves sorting by id; "c" is absent because it belongs
  // to another scope.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
  decided("policy.approved", "a");
  decided("policy.rejected", "b");
  EXPECT_EQ(ids(), (std::vector<std::string>{}));
  // The same id is asked again after its approval and must wait anew, since only the latest event
  // counts.
  asked("a", "S");
  EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
  decided("policy.consumed", "a");
  EXPECT_EQ(ids(), (std::vector<std::string>{}));
}

TEST(Policy, Confinement) {
  testkit::TempDir dir;
  const auto task = dir.path();
  // Each of these is refused on its text alone, so none of the names has to exist in the folder.
  for (const char* path : {"", "./a", "a/../b", "/a", "a/.", ".."}) {
    auto r = confined(task, path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), "Action path must stay inside its task directory") << path;
  }
  // Has to run before the link named "a" is created below; at this point neither part exists,
  // which is accepted.
  EXPECT_TRUE(confined(task, "a/b").has_value());
  std::filesystem::create_directory(dir / "real");
  EXPECT_TRUE(confined(task, "real/b").has_value());
  // The link points to a folder inside the task folder and is refused all the same: being a link
  // is what counts, not where it leads.
  std::filesystem::create_directory_symlink(dir / "real", dir / "a");
  auto linked = confined(task, "a/b");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Action path contains a symbolic link");
  testkit::write_file(dir / "file", "x");
  // A regular file used as a folder makes the lookup itself fail, so the system's error text is
  // returned instead of a policy sentence.
  auto under_file = confined(task, "file/x");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace noxel_core::policy
