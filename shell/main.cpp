#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/session_bus.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/startup.hpp"
#include "util/sandbox.hpp"
#include "util/trust.hpp"

namespace {

// The window's libraries start threads of their own while they load, before the program blocks
// its termination signals for the thread that waits for them; landing on such a thread, SIGINT,
// SIGTERM or SIGHUP would end the process on the spot. This handler blocks the signal for good in the
// thread it landed on and raises it again for the process, until it reaches the waiting thread.
void pass_quit_signal_on(int signal_number, siginfo_t*, void* context) {
  sigaddset(&static_cast<ucontext_t*>(context)->uc_sigmask, signal_number);
  kill(getpid(), signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of the person's is held: no other process of the person's (a document reader
  // with no layer that keeps files out, say) may read this program's memory or environment.
  if (auto closed = noxel_core::sandbox::make_undumpable(); !closed) {
    std::fprintf(stderr, "Fernhive cannot keep its memory from other programs: %s\n", closed.error().c_str());
    return 1;
  }
  // Before any library asks for a session bus or starts a program by name: none ever starts a bus,
  // and what the program's libraries (and the web view's processes, which inherit this
  // environment) find by name comes only from folders that pass the judgement.
  noxel_platform::session_bus::settle();
  if (const char* path = std::getenv("PATH"))
    ::setenv("PATH", noxel_core::trust::judged_search(path).c_str(), 1);
  struct sigaction passing {};
  passing.sa_sigaction = pass_quit_signal_on;
  passing.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&passing.sa_mask);
  sigaction(SIGINT, &passing, nullptr);
  sigaction(SIGTERM, &passing, nullptr);
  sigaction(SIGHUP, &passing, nullptr);
  return noxel_app::main([] { return noxel_app::make_context(noxel_app::assets::embedded(), noxel_app::default_icon()); },
                         noxel_app::open_window_shell, argc, argv);
}
