// A JavaScript engine (QuickJS) under hard limits, for running the program's own deck layout script:
// a memory limit for the whole runtime, a maximum stack size and a time limit counted from the
// moment the runtime is made. The time limit is enforced by an interrupt handler that the engine
// calls from time to time while it runs script code; past the deadline the running script fails
// with an exception that script code cannot catch.
//
// One runtime holds one full context (every standard built-in object). Scripts are evaluated as
// global scripts in strict mode; promise continuations wait in the engine's job queue and run one
// at a time through `run_one_job`, so the caller decides after each job whether to go on. A script
// that many runs evaluate can be compiled once (`compile`) and its bytecode run by each runtime
// (`run_compiled`), which skips parsing it again.
//
// A runtime must be made, used and dropped on one thread: the engine measures stack depth from the
// thread that made it. Nothing is shared between runtimes but compiled bytecode, which is plain
// bytes that every runtime reads into objects of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct JSRuntime;
struct JSContext;

namespace noxel_core::office_export {

using EngineClock = std::function<std::chrono::steady_clock::time_point()>;

struct RuntimeLimits {
  std::size_t memory_bytes = 134'217'728;  // 128 MiB for everything the engine allocates
  std::size_t stack_bytes = 2'097'152;     // 2 MiB of native stack for script recursion
  std::chrono::nanoseconds time = std::chrono::seconds(30);
};

// Makes the engine look enough like a browser for the script libraries: `window` is the global
// object, `console` swallows everything, `setImmediate(f, ...args)` runs f(...args) in a promise
// continuation, `setTimeout(f, delay, ...args)` ignores the delay and does the same, and
// `clearTimeout` does nothing. The engine has no timers of its own, so every timer becomes a job.
// It also defines `TextEncoder` (which browsers have and the engine lacks; its `encode` gives UTF-8
// bytes, a lone surrogate as U+FFFD), around a native encoder that every context holds, and
// `NativeBytes`, the byte work that is slow as script in this engine done natively:
// `deflateRaw(bytes, level)` (raw DEFLATE as zlib writes it, a new Uint8Array), `crc32(bytes)` (the
// ZIP checksum, unsigned) and `base64(bytes)` (standard, padded); each takes a Uint8Array or an
// ArrayBuffer and throws a TypeError for anything else.
extern const std::string_view kEnginePrelude;

class BoundedRuntime {
 public:
  // The result of one turn of the job queue.
  enum class Job {
    ran,     // one continuation ran to its end
    threw,   // one continuation ran and ended in an exception (a rejection it did not handle is not one)
    none,    // the queue was empty
  };

  // Makes the runtime with its limits and its interrupt handler. `clock` is read for the deadline
  // and by the handler; the steady clock when empty. Nothing when the engine cannot make one.
  static std::unique_ptr<BoundedRuntime> make(const RuntimeLimits& limits, EngineClock clock = {});

  ~BoundedRuntime();
  BoundedRuntime(const BoundedRuntime&) = delete;
  BoundedRuntime& operator=(const BoundedRuntime&) = delete;

  // Makes the runtime's one full context; false when the engine cannot.
  bool make_context();

  // Evaluates `script` as a global script in strict mode; false when it threw (a script error, the
  // memory or stack limit, or the deadline). The exception itself is dropped.
  bool evaluate(std::string_view script, const char* file_name);

  // `script` compiled as a global script in strict mode, as bytecode that `run_compiled` runs in any
  // runtime; nothing when it does not compile. Compiling runs nothing: it makes, uses and drops a
  // runtime of its own, under `limits`, on the calling thread.
  static std::optional<std::string> compile(std::string_view script, const char* file_name,
                                            const RuntimeLimits& limits = {});

  // Runs bytecode made by `compile` in this process as `evaluate` runs the script; false when it
  // threw. The engine's bytecode reader trusts its input: never give it bytes from anywhere else.
  bool run_compiled(std::string_view bytecode);

  // Sets the global `name` to a string value; false when the engine cannot (out of memory).
  bool set_global_string(const char* name, std::string_view value);

  // Reads the global `name`: nothing when it is undefined, its value when it has the asked type,
  // an error ("wrong type") for any other value.
  Result<std::optional<bool>> global_bool(const char* name);
  Result<std::optional<std::string>> global_string(const char* name);

  // Runs at most one pending job (a promise continuation).
  Job run_one_job();

  // True once the interrupt handler has stopped a script for being past the deadline.
  bool interrupted() const;

  // The deadline the interrupt handler enforces.
  std::chrono::steady_clock::time_point deadline() const;

  struct State;  // the engine's handles, the clock and the deadline (kept at one address)

 private:
  explicit BoundedRuntime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace noxel_core::office_export
