// Reviews, notes, chats, memory and the decision inbox: each answers one App operation taken under
// the app lock; the skill recommendations need neither the lock nor the shared state.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "code/running_code.hpp"
#include "shell/commands/project.hpp"
#include "util/clock.hpp"

namespace noxel_app {

namespace {

namespace review_clock = noxel_core::clock;
using noxel_core::app::App;
using OptText = std::optional<std::string>;

// The view points into the caller's string and must not outlive it. memory_save passes its own
// argument, which lives until the locked call has returned. An empty string stays a present value;
// an absent one gives nullopt.
std::optional<std::string_view> view_of(const OptText& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Reply decide(Shared& sh, const std::string& artifact, const std::string& finding, const std::string& decision,
             const std::string& reason) {
  return with_app(sh, [&](App& app) {
    return reply_of(app.decide(artifact, finding, decision, reason, review_clock::now()));
  });
}

Reply escalate_finding(Shared& sh, const std::string& artifact, const std::string& finding, const std::string& base,
                       const std::string& reason, const std::string& by) {
  return with_app(sh, [&](App& app) {
    return reply_of(app.escalate_finding(artifact, finding, base, reason, by, review_clock::now()));
  });
}

Reply add_note(Shared& sh, const std::string& stage, const std::string& text, const OptText& replace_id) {
  return with_app(sh, [&](App& app) {
    // With an id to replace, the stage argument is not used: the note keeps the step it was
    // written for, even when the stage sent names no step of the plan. Without one, the App checks
    // the stage and adds a new note.
    if (replace_id) return reply_of(app.replace_note(*replace_id, text, review_clock::now()));
    return reply_of(app.add_note(stage, text, review_clock::now()));
  });
}

Reply remove_note(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.remove_note(id, review_clock::now())); });
}

Reply step_inputs(Shared& sh, const std::string& stage) {
  return with_app(sh, [&](App& app) { return reply_of(app.step_inputs(stage)); });
}

Reply step_chat(Shared& sh, const std::string& stage) {
  return with_app(sh, [&](App& app) { return reply_of(app.step_chat(stage)); });
}

Reply coordinator_chat(Shared& sh) {
  return with_app(sh, [](App& app) { return reply_of(app.coordinator_chat()); });
}

Reply coordinator_apply(Shared& sh, const std::string& id, const std::string& by) {
  // Read on each call, so a change to the setting counts from the next apply without the project
  // being opened again. The read comes before the lock; the result is stored on the App under the
  // lock, just before the apply that depends on it.
  const bool allowed = noxel_core::running_code::allowed(sh.dir);
  return with_app(sh, [&](App& app) {
    app.running_code = allowed;
    return reply_of(app.coordinator_apply(id, by, review_clock::now()));
  });
}

Reply coordinator_dismiss(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.coordinator_dismiss(id)); });
}

Reply memory_list(Shared& sh) {
  return with_app(sh, [](App& app) { return reply_of(app.memory_list()); });
}

Reply memory_save(Shared& sh, const std::string& text, const OptText& replace_id) {
  return with_app(sh, [&](App& app) {
    // The optional id goes on as a view, so one App call covers both a new memory and a replaced
    // one, unlike add_note, which chooses between two methods.
    return reply_of(app.memory_save(text, view_of(replace_id), review_clock::now()));
  });
}

Reply memory_remove(Shared& sh, const std::string& id) {
  return with_app(sh, [&](App& app) { return reply_of(app.memory_remove(id)); });
}

Reply recommended_skills(const std::vector<std::string>& roles) {
  // A static App function that works from the home folder and the given roles, so it answers with
  // no project open and while another command holds the app lock.
  return App::recommended_skills(fs::path(home_text()), roles);
}

// Types, keys and handler parameters are matched by position. Several commands take only strings,
// so a wrong order, say of "finding" and "base", would compile and mix up the values unnoticed.
void register_project_review_commands(Dispatcher& d) {
  using S = std::string;
  on_command<S, S, S, S>(d, "decide", {"artifact", "finding", "decision", "reason"}, decide);
  on_command<S, S, S, S, S>(d, "escalate_finding", {"artifact", "finding", "base", "reason", "by"}, escalate_finding);
  // OptText lets a caller leave replaceId out or send null; both add a new note.
  on_command<S, S, OptText>(d, "add_note", {"stage", "text", "replaceId"}, add_note);
  on_command<S>(d, "remove_note", {"id"}, remove_note);
  on_command<S>(d, "step_inputs", {"stage"}, step_inputs);
  on_command<S>(d, "step_chat", {"stage"}, step_chat);
  on_command<>(d, "coordinator_chat", {}, coordinator_chat);
  on_command<S, S>(d, "coordinator_apply", {"id", "by"}, coordinator_apply);
  on_command<S>(d, "coordinator_dismiss", {"id"}, coordinator_dismiss);
  on_command<>(d, "memory_list", {}, memory_list);
  on_command<S, OptText>(d, "memory_save", {"text", "replaceId"}, memory_save);
  on_command<S>(d, "memory_remove", {"id"}, memory_remove);
  // The sweep runs without the app lock, so commands of other threads go on meanwhile.
  d.handle("decision_inbox", with_args<>({}, [](Context& cx) -> Reply { return page_sweep(cx).decision_inbox(); }));
  // Written out with with_args because recommended_skills takes no Shared, which the handlers
  // passed to on_command receive first.
  d.handle("recommended_skills", with_args<std::vector<S>>({"roles"}, [](Context&, std::vector<S>& roles) {
             return recommended_skills(roles);
           }));
}

}  // namespace noxel_app
