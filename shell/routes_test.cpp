#include "shell/routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/tempdir.hpp"

namespace noxel_app {
namespace {

constexpr const char* kRouteLimits = R"({"max_input_tokens":1000,"max_output_tokens":100})";

std::string every_route_file() {
  std::string text = "{";
  for (auto route : {"R12", "R3", "R11", "R5", "R10", "R8", "R9"}) text += fmt::format(R"("{}":{},)", route, kRouteLimits);
  return text + R"("R13":{"base_url":"https://ai.example.com/v1","max_input_tokens":1000,"max_output_tokens":100}})";
}

TEST(RouteSettings, AnyProblemWithTheFileGivesAnEmptyMap) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::size_t routes;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, 0},
      {"not JSON", "{ R3:", 0},
      {"not an object", "[]", 0},
      {"one invalid entry among valid ones", fmt::format(R"({{"R3":{},"R5":{{"max_input_tokens":"many"}}}})", kRouteLimits), 0},
      {"valid", fmt::format(R"({{"R3":{},"R5":{}}})", kRouteLimits, kRouteLimits), 2},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    if (c.file) testkit::write_file(dir / "api-routes.json", *c.file);
    EXPECT_EQ(api_config(dir.path()).size(), c.routes) << c.what;
  }
}

TEST(RunnableRoutes, ReadyRoutesInRouteOrder) {
  testkit::TempDir dir;
  testkit::write_file(dir / "api-routes.json", every_route_file());
  EXPECT_EQ(runnable_routes(dir.path(), [](std::string_view) { return true; }),
            (std::vector<std::string>{"R3", "R5", "R8", "R9", "R10", "R11", "R12", "R13"}));
  // Without keys only the own service, whose key is optional, can run.
  EXPECT_EQ(runnable_routes(dir.path(), [](std::string_view) { return false; }), (std::vector<std::string>{"R13"}));
  testkit::TempDir empty;
  EXPECT_TRUE(runnable_routes(empty.path(), [](std::string_view) { return true; }).empty());
}

TEST(RunnableRoutes, RefreshHandsTheListToTheApp) {
  testkit::TempDir dir;
  testkit::write_file(dir / "api-routes.json", fmt::format(R"({{"R3":{},"R5":{}}})", kRouteLimits, kRouteLimits));
  auto sh = make_shared_state(dir.path(), noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Dollars, "t"),
                              noxel_core::spend::SpendBook::unreadable(noxel_core::spend::Unit::Tokens, "t"), {}, {});
  std::vector<std::string> asked;
  refresh_runnable(*sh, [&](std::string_view account) {
    asked.emplace_back(account);
    return asked.size() == 2;  // only the second route asked has its key
  });
  sh->app->with([](noxel_core::app::App& app) {
    EXPECT_EQ(app.runnable, std::optional<std::vector<std::string>>(std::vector<std::string>{"R5"}));
  });
  EXPECT_EQ(asked.size(), 2u);
}

// Sets HOME for one test and puts the old value back.
class HomeForTools {
 public:
  explicit HomeForTools(const fs::path& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeForTools() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(ToolFinder, TriesTheChosenPathAndLeavesOutToolsNotFound) {
  testkit::TempDir dir;
  HomeForTools home(dir.path());
  const fs::path program = dir / "picked" / "my-claude";
  fs::create_directories(program.parent_path());
  testkit::write_file(program, "#!/bin/sh\necho '  claude 1.0.42  '\n");
  fs::permissions(program, fs::perms::owner_all);
  testkit::write_file(dir / "tools.json", fmt::format(R"({{"claude":"{}"}})", program.string()));

  auto found = find_tools(dir.path());
  ASSERT_TRUE(found.contains("claude"));
  EXPECT_EQ(found.at("claude"), (std::pair<std::string, std::string>(program.string(), "claude 1.0.42")));
  if (!fs::exists("/usr/bin/codex") && !fs::exists("/usr/local/bin/codex")) {
    EXPECT_FALSE(found.contains("codex"));
  }

  testkit::TempDir nothing;
  HomeForTools bare(nothing.path());
  if (!fs::exists("/usr/bin/claude") && !fs::exists("/usr/local/bin/claude")) {
    EXPECT_FALSE(find_tools(nothing.path()).contains("claude"));
  }
}

}  // namespace
}  // namespace noxel_app
