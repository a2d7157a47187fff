// What the helpers that read documents from outside (the document reader, its converters, the
// recognition helper) say they entered: each says so first thing (sandbox::report), and the
// program tells the person from what it heard, never from a guess of its own. The application log
// says it when the first helper is heard, and again whenever a later one says otherwise (a policy
// that holds one helper and not another, say); the program's information shows the sentence for
// the last one heard while that one keeps no file out.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/sandbox.hpp"

namespace noxel_core::helper_entered {

// The log line for what `who` entered: the layers that keep files out which it has, or the
// sentence of sandbox::missing_layers when it has none.
std::string told(std::string_view who, const sandbox::Entered& entered);

class Heard {
 public:
  using Log = std::function<void(std::string_view line)>;

  // Where what is heard is told (the application log; by default nowhere).
  void set_log(Log log);
  // The helper `who` ("the document reader") said it entered `entered`: told when it is the first
  // heard or differs from the one before.
  void heard(std::string_view who, const sandbox::Entered& entered);
  // What the last helper heard entered; none before any was heard.
  std::optional<sandbox::Entered> last() const;
  // The sentence for the person while the last helper heard keeps no file out; none otherwise.
  std::optional<std::string> missing() const;

 private:
  mutable std::mutex lock_;
  Log log_;
  std::optional<sandbox::Entered> last_;
};

// The program's own: what every helper it starts says is heard here.
Heard& shared();

// Takes a helper's first line apart: the report it holds, when it is one.
std::optional<sandbox::Entered> parse(std::string_view line);

}  // namespace noxel_core::helper_entered
