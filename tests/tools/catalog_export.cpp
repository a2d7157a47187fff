// Writes the core's role catalog, its built-in workflows (the use cases) and the few notes the
// front end recognises as JSON, so that the front end's own copies of them (its in-page responder
// answers from the catalogs) can be checked against the core's by the front-end tests.
//
//   noxel_catalog_export            prints the JSON on standard output
//   noxel_catalog_export FILE       writes it to FILE
//
// Shape: {"roles": [{id, label, description, checks}, ...],
//         "use_cases": [{id, name, promise, steps: [{id, title, owner, after}, ...], team: [role id, ...]}, ...],
//         "notes": {no_text}}
// Rows come in catalog order and steps in workflow order.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "sources/sources.hpp"
#include "stage/workflows.hpp"
#include "store/workflows_roles.hpp"
#include "util/json.hpp"

namespace {

using noxel_core::json::Ordered;
namespace workflows = noxel_core::workflows;

std::string text(std::string_view s) { return std::string(s); }

Ordered roles() {
  Ordered out = Ordered::array();
  for (const workflows::Role& role : workflows::role_catalog()) {
    out.push_back(Ordered{{"id", text(role.id)},
                          {"label", text(role.label)},
                          {"description", text(role.description)},
                          {"checks", role.checks}});
  }
  return out;
}

Ordered use_cases() {
  Ordered out = Ordered::array();
  for (const workflows::Workflow& workflow : workflows::Workflow::all()) {
    Ordered steps = Ordered::array();
    for (const workflows::Step& step : workflow.steps()) {
      Ordered after = Ordered::array();
      for (std::string_view wait : workflow.after(step.id)) after.push_back(text(wait));
      steps.push_back(Ordered{{"id", text(step.id)},
                              {"title", text(step.title)},
                              {"owner", text(step.owner_role)},
                              {"after", std::move(after)}});
    }
    Ordered team = Ordered::array();
    for (const workflows::Role& role : workflow.team()) team.push_back(text(role.id));
    out.push_back(Ordered{{"id", text(workflow.id())},
                          {"name", text(workflow.name())},
                          {"promise", text(workflow.promise())},
                          {"steps", std::move(steps)},
                          {"team", std::move(team)}});
  }
  return out;
}

// The source note the window tells an unread source by.
Ordered notes() { return Ordered{{"no_text", text(noxel_core::sources::kNoTextNote)}}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [FILE]\n", argv[0]);
    return 2;
  }
  const std::string json = noxel_core::json::pretty(Ordered{{"roles", roles()}, {"use_cases", use_cases()}, {"notes", notes()}}) + "\n";
  if (argc == 1) {
    std::fwrite(json.data(), 1, json.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << json;
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
