// The Google Docs sign-in and document reads, Notion pages and the read-only connectors. A read
// takes the app lock to learn the open project, asks the service and reads its answer without it,
// and takes it again to keep the document: every view answers while a service is asked. The read
// counts as a project job meanwhile, so no other project is opened before it is kept.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "providers/keychain.hpp"
#include "shell/commands/network.hpp"
#include "shell/commands/network_internal.hpp"
#include "shell/shared.hpp"
#include "sources/connector.hpp"
#include "sources/google_docs.hpp"
#include <fmt/format.h>

#include "util/hosts.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace noxel_app {

namespace google_docs = noxel_core::google_docs;
namespace hosts = noxel_core::hosts;
using noxel_core::Result;

namespace {

// The keyring account of the Google sign-in.
constexpr std::string_view kGoogleAccount = "google-docs";

using ConnectorsGuard = NamedLock<noxel_core::connector::Connectors>::Guard;
using AppGuard = NamedLock<noxel_core::app::App>::Guard;

// Runs `fetch(project, connectors)` holding the connectors lock, with the folder of the project
// that was open when the app lock was taken for a moment before it, then keeps what it read under
// the app lock. A broken app lock answers its failure without breaking the connectors lock on the
// way out.
template <typename F>
Result<json::Value> with_connectors_then_app(Shared& sh, F&& fetch) {
  // Counted as running already (the command is a counted job): a project job too.
  CountedJob project_job(sh.project_jobs);
  // Held from here to the return, so connector reads run one at a time. The app lock is only ever
  // taken inside this one, so the order is connectors first, app second; code that took them the
  // other way round could deadlock with it.
  ConnectorsGuard connectors = sh.connectors->lock();
  // The return type is that of `step`, which has to be a Result: the branch for a broken lock
  // returns a failure through the same type.
  const auto with_app = [&](auto&& step) -> decltype(step(std::declval<noxel_core::app::App&>())) {
    std::optional<AppGuard> app;
    try {
      // Only taking the lock stands inside the try, so an exception thrown by `step` itself is not
      // turned into a lock failure. The optional lets the guard outlive the try block and still be
      // released when `with_app` returns.
      app.emplace(sh.app->lock());
    } catch (const std::runtime_error&) {
      return noxel_core::fail(failed_task_text(std::current_exception()));
    }
    return step(**app);
  };
  // The lambda returns by value, so the folder stays usable after the app lock is let go.
  const auto project = with_app([](noxel_core::app::App& app) { return app.project_root(); });
  if (!project) return noxel_core::fail(project.error());
  const Result<noxel_core::app::ServiceDocument> read = fetch(*project, *connectors);
  if (!read) return noxel_core::fail(read.error());
  return with_app([&](noxel_core::app::App& app) { return app.keep_service_document(*read); });
}

}  // namespace

// A keyring that cannot be read and a keyring without the item both give `connected` false; only
// `key_error` tells them apart.
json::Value google_docs_status(const noxel_core::keychain::Keychain& keys) {
  const auto saved = keys.get(kGoogleAccount);
  json::Value status{{"available", true}, {"connected", saved && saved->has_value()}};
  if (!saved) status["key_error"] = saved.error();
  return status;
}

// Removes the item from the keyring and does nothing else: no request goes to Google here.
Result<void> disconnect_google_docs(const NetworkServices& services) {
  return services.keychain().remove(kGoogleAccount);
}

// The client file is loaded first, so a computer that is not set up fails before a service client
// is made or a browser opened. Saving comes last, so a sign-in that fails on the way leaves an
// earlier stored one as it was.
Result<void> connect_google_docs(const Shared& sh, const NetworkServices& services) {
  const google_docs::Client client = TRY(google_docs::load_client(sh.dir));
  const ServiceClient token_client = services.service_client({std::string(hosts::kGoogleToken)});
  auto opener = sh.opener;
  const std::string refresh = TRY(google_docs::sign_in(
      *token_client.form, client, [&opener](const std::string& url) { return opener->open(url); },
      services.sign_in_limit));
  return services.keychain().save(kGoogleAccount, google_docs::to_store(refresh));
}

Result<json::Value> read_google_doc(Shared& sh, const NetworkServices& services, std::string_view link) {
  // Two hosts are needed: the token host for the form post that yields an access token, and the
  // Docs host for the document itself.
  const ServiceClient client =
      services.service_client({std::string(hosts::kGoogleToken), std::string(hosts::kGoogleDocsApi)});
  const auto keys = services.keychain();
  // Counted before the project folder is learned, so there is no gap in which another project
  // could be opened between the two steps.
  CountedJob project_job(sh.project_jobs);
  // Both values are copied into the pair, since they are used below without the app lock.
  const auto project = sh.app->with([](noxel_core::app::App& app) {
    return std::make_pair(app.project_root(), app.root);
  });
  // Checked before the link is handed on, so with no project open even a malformed link is
  // answered with the project's error.
  if (!project.first) return noxel_core::fail(project.first.error());
  const auto read = noxel_core::app::App::fetch_google_doc(project.second, *project.first, *client.transport,
                                                           *client.form, keys, link);
  if (!read) return noxel_core::fail(read.error());
  return sh.app->with([&](noxel_core::app::App& app) { return app.keep_service_document(*read); });
}

Result<json::Value> read_notion_page(Shared& sh, const NetworkServices& services, std::string_view link) {
  const ServiceClient client = services.service_client({std::string(hosts::kNotionApi)});
  const auto keys = services.keychain();
  return with_connectors_then_app(sh, [&](const fs::path& project, noxel_core::connector::Connectors& connectors) {
    return noxel_core::app::App::fetch_notion_page(project, connectors, *client.transport, keys, link);
  });
}

std::string not_a_connector(std::string_view id) {
  // Quoting escapes the id, so a"b appears as "a\"b" and an empty id still shows as a pair of
  // quotes.
  return fmt::format("{} is not a connector. Use github or notion", noxel_core::text::debug_quote(id));
}

// The match is exact and case-sensitive: "GitHub" gives nothing. The host returned is the one the
// service client is made for.
std::optional<std::string> connector_host(std::string_view id) {
  if (id == "github") return std::string(hosts::kGitHubApi);
  if (id == "notion") return std::string(hosts::kNotionApi);
  return std::nullopt;
}

Result<json::Value> connector_read(Shared& sh, const NetworkServices& services, std::string_view id,
                                   std::string_view path) {
  auto host = connector_host(id);
  if (!host) return noxel_core::fail(not_a_connector(id));
  const ServiceClient client = services.service_client({std::move(*host)});
  const auto keys = services.keychain();
  return with_connectors_then_app(sh, [&](const fs::path& project, noxel_core::connector::Connectors& connectors) {
    return noxel_core::app::App::fetch_connector(project, connectors, *client.transport, keys, id, path);
  });
}

// Each handler that needs the services captures the shared pointer by value, which keeps them
// alive as long as the dispatcher holds the handler. Sign-in and the reads go through `blocking`,
// counted in `running`; status, disconnect and unblock do their work in the handler itself.
void register_network_google_commands(Dispatcher& dispatcher, const std::shared_ptr<const NetworkServices>& services) {
  dispatcher.handle("google_docs_status", [services](Context&) -> Reply { return google_docs_status(services->keychain()); });
  dispatcher.handle("disconnect_google_docs", [services](Context&) -> Reply {
    if (auto removed = disconnect_google_docs(*services); !removed) return failure_reply(removed.error());
    return google_docs_status(services->keychain());
  });
  dispatcher.handle("connect_google_docs", [services](Context& cx) -> Reply {
    auto sh = cx.sh;
    // There are two layers of failure: the outer one means the task itself failed, the inner one
    // carries the reason the sign-in gave. Both must be checked before the status is read.
    auto signed_in = blocking(sh->running, [sh, services] { return connect_google_docs(*sh, *services); });
    if (!signed_in) return failure_reply(signed_in.error());
    if (!*signed_in) return failure_reply(signed_in->error());
    return google_docs_status(services->keychain());
  });
  // The link is captured by value, because the task must not depend on the handler's reference to
  // its arguments.
  dispatcher.handle("read_google_doc", with_args<std::string>({"link"}, [services](Context& cx, const std::string& link) -> Reply {
                      auto sh = cx.sh;
                      return read_reply(blocking(sh->running, [sh, services, link] { return read_google_doc(*sh, *services, link); }));
                    }));
  dispatcher.handle("read_notion_page", with_args<std::string>({"link"}, [services](Context& cx, const std::string& link) -> Reply {
                      auto sh = cx.sh;
                      return read_reply(blocking(sh->running, [sh, services, link] { return read_notion_page(*sh, *services, link); }));
                    }));
  dispatcher.handle("connector_read",
                    with_args<std::string, std::string>(
                        {"id", "path"}, [services](Context& cx, const std::string& id, const std::string& path) -> Reply {
                          // Refused before a task starts, so an unknown id is not counted as a job
                          // and does not wait for a lock. `connector_read` checks again for
                          // callers that reach it directly.
                          if (!connector_host(id)) return failure_reply(not_a_connector(id));
                          auto sh = cx.sh;
                          return read_reply(blocking(sh->running, [sh, services, id, path] {
                            return connector_read(*sh, *services, id, path);
                          }));
                        }));
  // Takes the connectors lock, so it waits while a connector read is under way. The answer tells
  // whether the name is a connector, not whether it had been blocked.
  dispatcher.handle("unblock_connector", with_args<std::string>({"id"}, [](Context& cx, const std::string& id) -> Reply {
                      auto connectors = cx.sh->connectors->lock();
                      return json::Value(connectors->unblock(id));
                    }));
}

}  // namespace noxel_app
