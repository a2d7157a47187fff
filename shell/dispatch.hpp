// The command dispatcher: the one entry of the page's calls. It matches the command name exactly
// against the command table, and runs the registered handler: a plain command on the command
// thread, one at a time in arrival order (never on the window's own thread, so a command waiting
// for the app lock does not freeze the window); a command that takes no lock and is marked to
// answer at once on the delivering thread; an asynchronous command as a task on a thread of its
// own. Each call is answered once. A handler decodes its arguments before anything else, so a
// refused decoding takes no lock and counts no job.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/shared.hpp"
#include "shell/window_shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace noxel_app {

// How a command runs.
enum class Runs {
  Plain,      // on the command thread, one at a time, in arrival order
  AtOnce,     // takes no lock: answered on the delivering thread at once
  Counted,    // a task whose work is a counted blocking job
  Uncounted,  // a task whose work runs on the blocking pool without counting
  Task,       // a task that does all its work itself
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
};

// The command table: every command the page may call, with how it runs.
std::span<const CommandEntry> command_table();
// The entry of exactly `name`, or none.
const CommandEntry* find_command(std::string_view name);

// A refused decoding: the message names the command and the key.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Argument types beyond the JSON basics.
struct Whole {
  std::uint64_t value = 0;
};
using Triple = std::array<std::string, 3>;
// Any JSON value, taken unchanged (may be null only when optional).
struct AnyJson {
  json::Value value;
};

// What a handler receives: the shared state, the shell and the call's arguments.
struct Context {
  std::shared_ptr<Shared> sh;
  WindowShell* app = nullptr;
  std::string command;
  const json::Value* args = nullptr;
  const Call* call = nullptr;

  // Decodes the argument under `key` as T (std::string, bool, Whole, double,
  // std::vector<std::string>, Triple, AnyJson, or std::optional of one of them).
  template <typename T>
  T arg(std::string_view key) const;
};

using Handler = std::function<Reply(Context&)>;

// Turns an operation's result into a reply: the value (or null), or its sentence(s).
template <typename T>
Reply reply_of(const noxel_core::Result<T>& result) {
  if (!result) return std::unexpected(json::Value(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json::Value(nullptr);
  } else {
    return json::Value(*result);
  }
}

// The same for a result the caller hands over: its value moves into the reply (an answer can
// carry megabytes of rows).
template <typename T>
Reply reply_of(noxel_core::Result<T>&& result) {
  if (!result) return std::unexpected(json::Value(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json::Value(nullptr);
  } else {
    return json::Value(std::move(*result));
  }
}

template <typename T>
Reply reply_of(const noxel_core::Checked<T>& result) {
  if (!result) return std::unexpected(json::Value(result.error()));
  if constexpr (std::is_void_v<T>) {
    return json::Value(nullptr);
  } else {
    return json::Value(*result);
  }
}

// A handler with typed arguments: decodes each key in order (stopping at the first refusal)
// before `f` runs, then calls f(context, arguments...).
template <typename... A, typename F>
Handler with_args(std::array<std::string_view, sizeof...(A)> keys, F f) {
  return [keys, f = std::move(f)](Context& cx) -> Reply {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::tuple<A...> decoded{cx.arg<A>(keys[I])...};
      return std::apply([&](auto&... a) -> Reply { return f(cx, a...); }, decoded);
    }(std::index_sequence_for<A...>{});
  };
}

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<Shared> sh, WindowShell* app);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the handler of a command of the table; fails for a name outside it.
  void handle(std::string_view name, Handler handler);

  // The invoke handler: false for a name outside the table (nothing runs, nothing is answered).
  bool invoke(Call call);

  // Waits until the command thread and every task ended (for an orderly end and for tests).
  void drain();

 private:
  void run_one(const CommandEntry& entry, const Handler& handler, Call& call);
  void command_loop();

  std::shared_ptr<Shared> sh_;
  WindowShell* app_;
  std::vector<Handler> handlers_;  // by table position

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::size_t tasks_ = 0;
  bool plain_busy_ = false;
  bool closing_ = false;
  std::thread command_thread_;
};

// ---- decoding ----

namespace decoding {

[[noreturn]] void refuse(const Context& cx, std::string_view key, std::string_view why);

template <typename T>
struct Decode;

template <>
struct Decode<std::string> {
  static constexpr std::string_view kind = "a string";
  static std::optional<std::string> from(const json::Value& v) {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }
};

template <>
struct Decode<bool> {
  static constexpr std::string_view kind = "a boolean";
  static std::optional<bool> from(const json::Value& v) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
  }
};

template <>
struct Decode<Whole> {
  static constexpr std::string_view kind = "a whole number that is not negative";
  static std::optional<Whole> from(const json::Value& v) {
    if (v.is_number_unsigned()) return Whole{v.get<std::uint64_t>()};
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return Whole{static_cast<std::uint64_t>(v.get<std::int64_t>())};
    return std::nullopt;
  }
};

template <>
struct Decode<double> {
  static constexpr std::string_view kind = "a number";
  static std::optional<double> from(const json::Value& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
  }
};

template <>
struct Decode<std::vector<std::string>> {
  static constexpr std::string_view kind = "a list of strings";
  static std::optional<std::vector<std::string>> from(const json::Value& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
};

template <>
struct Decode<Triple> {
  static constexpr std::string_view kind = "a list of three strings";
  static std::optional<Triple> from(const json::Value& v) {
    if (!v.is_array() || v.size() != 3) return std::nullopt;
    Triple out;
    for (std::size_t i = 0; i < 3; ++i) {
      if (!v[i].is_string()) return std::nullopt;
      out[i] = v[i].get<std::string>();
    }
    return out;
  }
};

template <>
struct Decode<AnyJson> {
  static constexpr std::string_view kind = "a value";
  static std::optional<AnyJson> from(const json::Value& v) { return AnyJson{v}; }
};

template <typename T>
struct Optional : std::false_type {};
template <typename T>
struct Optional<std::optional<T>> : std::true_type {
  using Inner = T;
};

}  // namespace decoding

template <typename T>
T Context::arg(std::string_view key) const {
  const json::Value* found = nullptr;
  if (args != nullptr && args->is_object()) {
    auto at = args->find(key);
    if (at != args->end()) found = &*at;
  }
  if constexpr (decoding::Optional<T>::value) {
    using Inner = typename decoding::Optional<T>::Inner;
    if (found == nullptr || found->is_null()) return std::nullopt;
    auto value = decoding::Decode<Inner>::from(*found);
    if (!value) decoding::refuse(*this, key, fmt::format("expected {}", decoding::Decode<Inner>::kind));
    return T(std::move(*value));
  } else {
    if (found == nullptr || found->is_null()) decoding::refuse(*this, key, "missing required key");
    auto value = decoding::Decode<T>::from(*found);
    if (!value) decoding::refuse(*this, key, fmt::format("expected {}", decoding::Decode<T>::kind));
    return std::move(*value);
  }
}

}  // namespace noxel_app
