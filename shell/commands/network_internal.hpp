// What the files of the network commands share: the shape of a refusal, and the groups that
// `register_network_commands` installs, each in the file that implements them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "shell/commands/network.hpp"
#include "shell/dispatch.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

// A refusal with its sentence.
inline Reply failure_reply(std::string sentence) { return std::unexpected(json::Value(std::move(sentence))); }

// The answer of a read on the blocking pool: its value, its sentence, or how the work failed.
inline Reply read_reply(const noxel_core::Result<noxel_core::Result<json::Value>>& read) {
  if (!read) return failure_reply(read.error());
  if (!*read) return failure_reply(read->error());
  return **read;
}

// AI connections and keys, the own service, model lists, the default reviewer.
void register_network_key_commands(Dispatcher& dispatcher, const std::shared_ptr<const NetworkServices>& services);
// The catalog, the free allowance, the plan's estimate and the spending books.
void register_network_spend_commands(Dispatcher& dispatcher, const std::shared_ptr<const NetworkServices>& services);
// Google Docs, Notion pages and the read-only connectors.
void register_network_google_commands(Dispatcher& dispatcher, const std::shared_ptr<const NetworkServices>& services);

}  // namespace noxel_app
