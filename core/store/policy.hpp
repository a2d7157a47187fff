// The action policy: for every role of the plan's team and every tool, whether an action may go
// ahead (allow), waits for a person (ask) or is refused (deny). This module holds the vocabulary
// and the pure rules: default matrices, validation against a plan, the decision for one action,
// its urgency tier and stable id, the guardrails summary, the actions still waiting for a person
// and the check that keeps an action's path inside its task folder. The run ledger stores the
// matrix in the journal and authorizes actions with these rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/plan.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_core::journal {
class Journal;
struct Event;
}  // namespace noxel_core::journal

namespace noxel_core::policy {

// What an action does. Declaration order also orders tools in maps.
enum class Tool : std::uint8_t { Read, Artifact, Write, Shell, ExternalSend, Delete, DependencyInstall };
enum class Permission : std::uint8_t { Allow, Ask, Deny };
// How urgent a decision about an action is, most urgent first.
enum class Tier : std::uint8_t { Destructive, Consequential, Reversible };
// One tool summarised over the making roles of a team.
enum class Guard : std::uint8_t { AskEachTime, Never, VariesByRole };

inline constexpr Tool kTools[] = {Tool::Read,         Tool::Artifact, Tool::Write,
                                  Tool::Shell,        Tool::ExternalSend, Tool::Delete,
                                  Tool::DependencyInstall};

// Stored names: "read", "artifact", "write", "shell", "external_send", "delete", "dependency_install".
std::string_view name(Tool tool);
// Text form in messages: "Read", "Artifact", "Write", "Shell", "ExternalSend", "Delete", "DependencyInstall".
std::string_view display_name(Tool tool);
std::optional<Tool> tool_named(std::string_view name);
// "allow", "ask", "deny".
std::string_view name(Permission permission);
// "destructive", "consequential", "reversible".
std::string_view name(Tier tier);
// "ask_each_time", "never", "varies_by_role".
std::string_view name(Guard guard);

// One action a step asks to take.
struct Action {
  std::string stage;         // id of the acting plan step
  Tool tool = Tool::Read;
  std::string target;        // a path relative to the task folder, or a destination in words
  std::string payload_hash;  // hex SHA-256 of the content the action carries

  // read and artifact are reversible; write is reversible inside the task folder and destructive
  // when its target leaves it; delete is destructive; shell, external_send and
  // dependency_install are consequential.
  Tier tier() const;
  // Hex SHA-256 of the compact JSON array [scope, action]: stable for the same action under the
  // same approval hash, different under any other.
  std::string id(std::string_view scope) const;

  bool operator==(const Action&) const = default;
};

// {"payload_hash", "stage", "target", "tool"}.
json::Value to_json(const Action& action);

// Role id to tool to permission, both ordered by key.
using Entry = std::map<Tool, Permission>;
using Matrix = std::map<std::string, Entry, std::less<>>;

// {role: {tool name: permission name}} with keys sorted.
json::Value to_json(const Matrix& matrix);
// Reads that form (keys in any order); unknown tool or permission names give the reader's
// "unknown variant" sentence.
Result<Matrix> read_matrix(const json::Value& value);

struct Guardrails {
  Guard send_outside = Guard::Never;      // external_send
  Guard delete_files = Guard::Never;      // delete
  Guard install_software = Guard::Never;  // dependency_install
  Guard run_commands = Guard::Never;      // shell
  bool checkers_read_only = true;

  bool operator==(const Guardrails&) const = default;
};

// {"checkers_read_only", "delete_files", "install_software", "run_commands", "send_outside"}.
json::Value to_json(const Guardrails& guardrails);

// Whether a role checks work: what the role catalog says, and for a role it does not hold,
// true unless the id is "writer".
bool checking(std::string_view role);

// One entry per role of the team (a repeated role gives one entry), all seven tools set.
Matrix defaults(const plan::Plan& plan);

// The first problem of the matrix for this plan, or nothing.
Result<void> validate(const plan::Plan& plan, const Matrix& matrix);

// The permission that applies to `role` taking `action`. Missing roles and tools are denied,
// shell is always denied, sending outside, deleting and installing always at least ask, and a
// write whose target leaves the task folder asks.
Permission evaluate(const Matrix& matrix, std::string_view role, const Action& action);

Guard guard_of(const Matrix& matrix, Tool tool);
Guardrails guardrails(const Matrix& matrix);

// A copy of the matrix in which every making role asks for (ask) or is denied (not ask) the tool;
// only external_send, delete and dependency_install are set this way.
Result<Matrix> set_guardrail(const Matrix& matrix, Tool tool, bool ask);

// The payloads of the "policy.action" events still waiting for a decision under `scope`, in
// ascending action-id order.
std::vector<json::Value> pending(const std::vector<journal::Event>& events, std::string_view scope);
// The same over the whole journal; a journal failure is returned unchanged.
Result<std::vector<json::Value>> pending(const journal::Journal& journal, std::string_view scope);

// Nothing when `path` is made of plain names and no existing part of it below `task_folder` is a
// symbolic link; otherwise the refusal. Parts that do not exist yet are fine.
Result<void> confined(const std::filesystem::path& task_folder, std::string_view path);

}  // namespace noxel_core::policy
