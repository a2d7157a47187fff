// noxel-judge: the program's judgement of who may write a program, for the scripts that start
// Fernhive (scripts/with-keyring), so that they and the program judge with one judgement.
//
//   noxel-judge SEARCH NAME...
//
// Finds each NAME in the folders of SEARCH (a PATH value; relative folders are passed over), as
// execvp(3) would, and judges it as Fernhive judges every program it runs: the file, every folder
// and link on its way, the interpreters its "#!" line names and what an `env` line finds in SEARCH
// (owner, mode, sticky bit and access control list). One line per NAME on standard output:
//
//   ok NAME PATH          found at PATH, and nobody but the person or root could change it
//   missing NAME          no folder of SEARCH holds it
//   refused NAME SENTENCE Fernhive's refusal, naming what is wrong and the command that mends it
//
// Exit status 0 when every NAME is ok, 1 otherwise, 2 for a wrong command line.
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "util/trust.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("Usage: noxel-judge SEARCH NAME...\n", stderr);
    return 2;
  }
  const std::string_view search = argv[1];
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string_view name = argv[i];
    const std::vector<std::string> environment = {"PATH=" + std::string(search)};
    auto found = noxel_core::trust::find_program(name, search);
    std::string line;
    if (found) {
      // What would run it is judged too: an `env` line's program is found in the same folders.
      auto start = found->start(environment, found->path().string());
      if (start)
        line = "ok " + std::string(name) + " " + found->path().string();
      else if (noxel_core::trust::refusal(start.error()))
        line = "refused " + std::string(name) + " " + start.error();
      else
        line = "missing " + std::string(name);
    } else if (noxel_core::trust::refusal(found.error())) {
      line = "refused " + std::string(name) + " " + found.error();
    } else {
      line = "missing " + std::string(name);
    }
    if (!line.starts_with("ok ")) status = 1;
    std::printf("%s\n", line.c_str());
  }
  return std::fflush(stdout) == 0 ? status : 1;
}
