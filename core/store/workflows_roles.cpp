// The role catalog's rows.
#include "store/workflows_roles.hpp"

#include <array>

namespace noxel_core::workflows {

namespace {

// Names for the last field of a row, Role::checks, so that a row shows its side and not a bare
// true or false.
constexpr bool kMaker = false;
// The side is set row by row and does not follow from the wording: ideas_a and ideas_b share one
// description, yet the first is a maker and the second a checker.
constexpr bool kChecker = true;

// The size is written out: a row too many does not compile, but a row too few leaves an empty Role
// at the end, whose empty id find_role would match for an empty string. Change the number together
// with the rows. Keep each id unique, because lookup stops at the first match. Long descriptions
// are split into neighbouring literals that the compiler joins, so a split needs its space inside
// the quotes.
constexpr std::array<Role, 25> kRoles{{
    {"analyst", "Analyst",
     "Frames the problem and sets out the options from the files, with the evidence for and against each.", kMaker},
    {"numbers", "Numbers checker",
     "Recomputes every figure and unit before anyone builds on them, and says which are wrong or not in the files.",
     kChecker},
    {"strategist", "Strategist",
     "Turns the checked analysis into one recommendation, a 90-day plan, and the measures that show it is working.",
     kMaker},
    {"editor", "Editor",
     "Revises the draft for clarity, structure, and voice while preserving its meaning and supported facts.", kMaker},
    {"presenter", "Presenter",
     "Builds the board deck and the hardest questions a director will ask, each with a short answer.", kMaker},
    {"researcher", "Researcher",
     "Sets out the problem, who has it, the constraints, and what is out of scope, from the brief and the files.",
     kMaker},
    {"writer", "Writer",
     "Writes the complete draft for the requested audience, voice, and format, using the evidence supplied.", kMaker},
    {"risk", "Risk analyst",
     "Reads the draft with fresh eyes and lists its risks, its open questions, and how success will be measured.",
     kChecker},
    {"reader", "Reader", "Reads every file, quotes what matters, and writes each finding with the file it came from.",
     kMaker},
    {"architect", "Architect",
     "Writes the specification: what the app does, the commands or screens, the data it keeps, and what it will not "
     "do.",
     kMaker},
    {"builder", "Coder", "Writes the code, and later fixes what the security and UX checks found.", kMaker},
    {"security", "Security reviewer",
     "Reads the code as an attacker would: input handling, secrets, files, commands, and dependencies.", kChecker},
    {"ux", "UX reviewer",
     "Uses the app as a first-time user would: the first run, the names of things, and the messages when something "
     "goes wrong.",
     kChecker},
    {"tester", "Tester",
     "Writes tests for the main behavior and the edge cases, runs them, and reports what really happened.", kMaker},
    {"docs", "Technical writer",
     "Writes the README with install, usage, tests, and limitations, describing the code as it now is.", kMaker},
    {"humaniser", "Humaniser",
     "Rewrites the finished document and deck so they read as written by a careful person, without changing a "
     "number, a name, a date, or a claim.",
     kMaker},
    {"copywriter", "Copywriter",
     "Drafts the posts from the brief and the files, and lists the ones that passed review for the outbox.", kMaker},
    {"facilitator", "Facilitator",
     "Frames the decision, merges the two sides' ideas into real options, and writes the decision memo.", kMaker},
    {"market", "Market analyst",
     "Sets out the existing products, what they cost, and how people cope today, from the files and pages it was "
     "given.",
     kMaker},
    {"customer", "Customer evidence analyst",
     "Reads the customer feedback, counts what it says, and says when there is too little to go on.", kChecker},
    {"ideas_a", "First idea maker",
     "Forms its own ideas without seeing the other side's, then argues against the other side's best ones.", kMaker},
    {"ideas_b", "Second idea maker",
     "Forms its own ideas without seeing the other side's, then argues against the other side's best ones.", kChecker},
    {"dissent", "Dissent checker", "Reads what the merge dropped and restores anything dropped without a good reason.",
     kChecker},
    {"reviewer", "Final reviewer",
     "Reads everything together, checks it against the files and the brief, and gives the verdict: ship, fix first, "
     "or do not ship.",
     kChecker},
    {"web_researcher", "Web researcher", "Searches the public web using only your brief. It never sees your files.",
     kMaker},
}};

}  // namespace

// A view of the constant table, without a copy. The table and the literals behind its string views
// live as long as the program, so callers may keep the span, the address of a row or its text.
std::span<const Role> role_catalog() { return kRoles; }

// Walks the rows from the top and compares whole ids, at most 25 times. "builder" is found at the
// 11th row, whose label is "Coder", so a label does not work as a key.
const Role* find_role(std::string_view id) {
  // Taken by reference, because the address of the row itself is returned; the address of a copy
  // would dangle once the function ends.
  for (const Role& r : kRoles)
    if (r.id == id) return &r;
  // An unknown id is an ordinary answer and not an error, so callers have to test the pointer
  // before using it.
  return nullptr;
}

}  // namespace noxel_core::workflows
