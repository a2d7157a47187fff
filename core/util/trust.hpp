// Whose hands reach what the program keeps and runs. A file is only as safe as the folders above
// it: whoever may write a folder may rename what is in it and put something of their own in its
// place, however private the file itself is. So before the program keeps its files below a folder,
// or runs a program from one, it judges every entry on the way, as a careful login program judges
// a home before it trusts a key in it.
//
// Who may write an entry is what the kernel allows, not what the mode bits alone show:
//
//   - it must belong to the person (this process's user) or to root;
//   - nobody else may write it: not every user (the mode's "other" bits), not a group that holds
//     another user than the person (a user's private group, which holds the person alone, is
//     theirs), and not a user or group that an entry of its access control list lets write it
//     (a named user other than the person or root; a named group that holds another user; the
//     owning group's entry as the list's mask lets it through). A folder with the sticky bit may
//     be written by others: nobody but an entry's owner may rename or remove the entry (as in
//     /tmp);
//   - a symbolic link met on the way belongs to the person or root too, and the way it leads is
//     walked and judged as well: a link to a link, and a link whose end does not exist yet, are
//     judged up to where they lead.
//
// The path is walked as the kernel resolves it, entry by entry from the root, so every folder
// that holds an entry on the way, as named and as the links lead, is judged once. An entry that
// does not exist yet is passed over: the person makes it. An entry that cannot be looked at is a
// doubt of its own. Every doubt on the way is collected, so that one refusal names them all.
//
// A program is judged the same way, and so is every program that will run for it: the
// interpreter its "#!" line names (and that one's, up to the kernel's depth), and the program an
// `env` line would find in the child's PATH. So is what the program that runs will load before it
// does anything: for a program the kernel starts (ELF), the dynamic loader it names, the folders
// its RUNPATH or RPATH has the loader search first ("$ORIGIN" as the loader takes it: the folder of
// the file that runs, links resolved) and every library found there, with theirs in turn; for a
// Python interpreter, the user site it reads at its start (its *.pth files run code), and for Node,
// the folders its require() looks in beside a script's own (~/.node_modules, ~/.node_libraries). It is then run from the descriptors that were judged
// (`Program::start`): what runs is the file that was looked at, whatever comes to stand at its
// path afterwards. util/spawn does so for every child. scripts/with-keyring asks the same
// judgement through the noxel-judge program, so there is one judgement, written once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::trust {

namespace fs = std::filesystem;

// Whom an entry may belong to and which groups are theirs alone.
struct Person {
  uid_t uid = 0;
  // Whether no other user belongs to the group.
  std::function<bool(gid_t)> alone_in;

  // This process's effective user, with the system's user and group databases.
  static Person self();
};

// Why an entry on the way cannot be trusted.
struct Doubt {
  enum class Why {
    Owner,     // another user owns it
    Group,     // a group that holds other users may write it (its owning group)
    Others,    // every user may write it
    Unseen,    // it could not be looked at
    AclUser,   // an entry of its access control list lets another user write it
    AclGroup,  // an entry of its access control list lets a group that holds other users write it
    Makeable,  // it does not exist, and the folder `by` lets other users make it (a sticky /tmp)
  };
  Why why = Why::Owner;
  fs::path at;
  bool folder = true;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  int error = 0;             // Unseen: the errno
  std::uint32_t named = 0;   // AclUser: the user's id; AclGroup: the group's id
  std::uint16_t allows = 0;  // AclUser, AclGroup: the entry's permissions as the mask lets them (rwx = 7)
  fs::path by = {};          // Makeable: the existing folder in which others may make it (`mode` is its)

  bool operator==(const Doubt&) const = default;
};
using Doubts = std::vector<Doubt>;

// Every doubt about the folder `folder` and the folders that hold it, walked as the kernel resolves
// the path (links followed and judged). Folders that hold `up_to` (the person's home, say) are
// not the person's to judge: the walk judges `up_to` and what lies beneath it, and every entry
// that a link leads to outside it. An empty `up_to` judges everything up to the root.
Doubts doubts_about_folders(const fs::path& folder, const fs::path& up_to, const Person& person = Person::self());
// The first of them, if any.
std::expected<void, Doubt> judge_folders(const fs::path& folder, const fs::path& up_to,
                                         const Person& person = Person::self());

// Every doubt about the entry `status` describes (found at `path`, which names it for messages):
// its owner, its mode and, unless it is a link, its access control list, read through `acl_from`
// (which leads to that entry, links followed: the path itself, or "/proc/self/fd/N" for an open
// descriptor).
Doubts doubts_about_entry(const struct stat& status, const fs::path& path, const fs::path& acl_from,
                          const Person& person = Person::self());
// The file `status` describes (found at `path`), its access control list read from `path`.
std::expected<void, Doubt> judge_file(const struct stat& status, const fs::path& path,
                                      const Person& person = Person::self());

// For an entry the person keeps private (a folder nobody else may enter): the entries of its access
// control list that let another user or group in at all (read, write or enter, as the mask lets
// them), each as the command that takes it away ("setfacl -x u:ada /path"), in the list's order.
std::vector<std::string> acl_removals(const fs::path& path, const Person& person = Person::self());

// The doubt as words: what is wrong and why it matters, then what to do, e.g. "/h/.local/share may be
// written by the group team, which holds other users than you (mode 2775), so they could replace
// what Fernhive keeps and runs below it. Take that permission away with: chmod g-w /h/.local/share".
// No final period: the caller ends the sentence ("…, then start Fernhive again.").
std::string sentence(const Doubt& doubt, const Person& person = Person::self());
// Several doubts, one sentence each, joined with ". " (no final period).
std::string sentences(std::span<const Doubt> doubts, const Person& person = Person::self());

// The refusal of a program that cannot be trusted: "Fernhive will not run {path}: {sentences},
// then try again."
std::string refused_program(const fs::path& path, const Doubt& doubt);
std::string refused_program(const fs::path& path, std::span<const Doubt> doubts);
// Whether `error` is such a refusal (a whole sentence, shown as it is).
bool refusal(std::string_view error);

class Program;

// How a judged program is started: the descriptor that execveat(2) runs (a program the kernel
// runs itself, never a script), the words before the command's own arguments (the first is the
// new program's name; a script is named by "/dev/fd/N", as the kernel names one run from its
// descriptor), the descriptors of the scripts on the way, which stay open in the new program for
// their interpreters to read, and the programs found for this start, which must outlive it.
struct Start {
  int program = -1;
  std::vector<std::string> words;
  std::vector<int> keep;
  std::vector<std::shared_ptr<const Program>> found;
};

// A program file opened once and judged, with the interpreters that run it.
class Program {
 public:
  // The program at `path` (an absolute path; a link there is followed, as running it would):
  // opened, judged as a file, every entry on its way judged (as named and as the links lead), and
  // for a script the interpreter its first line names, opened and judged the same way. Fails with
  // the system's error text when it cannot be opened ("No such file or directory (os error 2)"),
  // and with `refused_program` when it, or what would run it, cannot be trusted.
  static Result<Program> open(const fs::path& path);
  // The program file `file` that the caller opened through a folder it holds and judged (the
  // program's own private folder): the file and its interpreters are judged. `path` is its name
  // for messages and as its first argument.
  static Result<Program> adopt(fd::Fd file, fs::path path);

  Program(Program&&) noexcept = default;
  Program& operator=(Program&&) noexcept = default;
  ~Program();

  // A descriptor of the file (open for reading where the file may be read, else for its path
  // alone); never one of the three standard streams.
  int get() const { return file_.get(); }
  const fs::path& path() const { return path_; }
  // A script ("#!"): its interpreter reads it through its descriptor.
  bool script() const { return interpreter_ != nullptr; }

  // How the program starts with `environment` ("NAME=value" entries; an `env` line finds its
  // program in their PATH, or in "/bin:/usr/bin" without one) and `name` as its first word:
  // what `env` would find is opened and judged now. Fails as `open` fails.
  Result<Start> start(std::span<const std::string> environment, std::string_view name) const;

  struct Interpreter;

 private:
  Program(fd::Fd file, fs::path path) : file_(std::move(file)), path_(std::move(path)) {}

  fd::Fd file_;
  fs::path path_;
  std::shared_ptr<const Interpreter> interpreter_;

  friend class Opener;
};

// The program at `path` as this process holds it: opened and judged the first time it is asked
// for (`Program::open`), the same descriptor every time after. A failure is not kept: the next ask
// tries again.
Result<std::shared_ptr<const Program>> held(const fs::path& path);

// Judges the program at `path` without keeping it, with what would start it under `environment`:
// for a program another confined program runs by its path (a converter under /usr/bin), or one
// started by path alone. The refusal is `refused_program`'s; a file that cannot be opened is the
// system's error text.
Result<void> judge_program(const fs::path& path, std::span<const std::string> environment = {});

// The program `name` as execvp(3) finds it in the folders of `search` (a PATH value; a relative
// folder is passed over), opened and judged; a name with a "/" is that path. Fails with the
// system's error text when no folder holds it.
Result<Program> find_program(std::string_view name, std::string_view search);

// The folders of `search` (a PATH value) that a child may be given to find programs in: each
// absolute folder that exists and passes the folder judgement, once, in its order. A folder left out (relative,
// or one another user may write) is said once in the log (`set_log`) with the reason and its mend.
// A child's PATH is made of these folders alone, so that neither the child nor what it starts by
// name (a library's helper, an opener's viewer) runs a program another user put there.
std::string judged_search(std::string_view search, const Person& person = Person::self());
// What `judged_search` gives when it keeps no folder: a folder that does not exist and that only
// root could make (an empty PATH would be the working folder).
inline constexpr std::string_view kNoSearch = "/nonexistent";

// Where what the judgement wants the person to know (a folder left out of a child's PATH, a program
// passed over) is said, one line at a time, each line once in a run; by default nowhere.
using Log = std::function<void(std::string_view line)>;
void set_log(Log log);
// Says `line` to the log, unless it was said already in this run.
void say_once(std::string_view line);

}  // namespace noxel_core::trust
