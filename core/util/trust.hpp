// Whose hands reach what the program keeps and runs. A file is only as safe as the folders above
// it: whoever may write a folder may rename what is in it and put something of their own in its
// place, however private the file itself is. So before the program keeps its files below a folder,
// or runs a program from one, it judges the folders on the way, as a careful login program judges a
// home before it trusts a key in it:
//
//   - each must belong to the person (this process's user) or to root;
//   - none may be written by everyone else, nor by a group that holds another user than the
//     person (a user's private group, which holds the person alone, is theirs), unless the sticky
//     bit is set (then nobody but an entry's owner may rename or remove it, as in /tmp);
//   - a symbolic link on the way belongs to the person or root too, and where one stands, the
//     folders it leads to are judged as well.
//
// A folder that does not exist yet is passed over: the person makes it. A folder that cannot be
// looked at is a doubt of its own.
//
// A program is judged the same way (the file itself may be written by nobody else either), and is
// then run from the descriptor that was judged (`Program`): what runs is the file that was looked
// at, whatever comes to stand at its path afterwards. util/spawn does so for every child.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/result.hpp"

namespace noxel_core::trust {

namespace fs = std::filesystem;

// Whom a folder may belong to and which groups are theirs alone.
struct Person {
  uid_t uid = 0;
  // Whether no other user belongs to the group.
  std::function<bool(gid_t)> alone_in;

  // This process's effective user, with the system's user and group databases.
  static Person self();
};

// Why a folder or file on the way cannot be trusted.
struct Doubt {
  enum class Why {
    Owner,   // another user owns it
    Group,   // a group that holds other users may write it
    Others,  // every user may write it
    Unseen,  // it could not be looked at
  };
  Why why = Why::Owner;
  fs::path at;
  bool folder = true;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  int error = 0;  // Unseen: the errno

  bool operator==(const Doubt&) const = default;
};

// Judges the folder `folder` and every folder above it up to and including `up_to`, when `folder`
// lies beneath `up_to` (the person's home, say), or up to the root otherwise (an empty `up_to`
// too): as named, and, where a link stands on the way, as resolved.
std::expected<void, Doubt> judge_folders(const fs::path& folder, const fs::path& up_to,
                                         const Person& person = Person::self());

// Judges the file `status` describes (found at `path`): the person's or root's, and written by nobody
// else.
std::expected<void, Doubt> judge_file(const struct stat& status, const fs::path& path,
                                      const Person& person = Person::self());

// The doubt as words: what is wrong and why it matters, then what to do, e.g. "/h/.local/share may be
// written by the group team, which holds other users than you (mode 2775), so they could replace
// what Fernhive keeps and runs below it. Take that permission away with: chmod g-w /h/.local/share".
// No final period: the caller ends the sentence ("…, then start Fernhive again.").
std::string sentence(const Doubt& doubt, const Person& person = Person::self());

// The refusal of a program that cannot be trusted: "Fernhive will not run {path}: {sentence}, then
// try again."
std::string refused_program(const fs::path& path, const Doubt& doubt);
// Whether `error` is such a refusal (a whole sentence, shown as it is).
bool refusal(std::string_view error);

// A program file opened once and judged.
class Program {
 public:
  // The program at `path` (an absolute path; a link there is followed, as running it would):
  // opened, judged as a file, and its folders judged up to the root, as named and as resolved.
  // Fails with the system's error text when it cannot be opened ("No such file or directory (os
  // error 2)"), and with `refused_program` when it cannot be trusted.
  static Result<Program> open(const fs::path& path);
  // The program file `file` that the caller opened through a folder it holds and judged (the
  // program's own private folder): the file alone is judged. `path` is its name for messages and
  // as its first argument.
  static Result<Program> adopt(fd::Fd file, fs::path path);

  // A descriptor of the file that execveat(2) runs (open for reading where the file may be read,
  // else for its path alone).
  int get() const { return file_.get(); }
  const fs::path& path() const { return path_; }
  // A script ("#!"): its interpreter reads it through the descriptor, which then stays open in the
  // new program.
  bool script() const { return script_; }

 private:
  Program(fd::Fd file, fs::path path, bool script) : file_(std::move(file)), path_(std::move(path)), script_(script) {}
  fd::Fd file_;
  fs::path path_;
  bool script_ = false;
};

// The program at `path` as this process holds it: opened and judged the first time it is asked
// for (`Program::open`), the same descriptor every time after. A failure is not kept: the next ask
// tries again.
Result<std::shared_ptr<const Program>> held(const fs::path& path);

// Judges the program at `path` without keeping it: for a program another confined program runs by
// its path (a converter under /usr/bin), or a program started by path alone. The refusal is
// `refused_program`'s; a file that cannot be opened is the system's error text.
Result<void> judge_program(const fs::path& path);

}  // namespace noxel_core::trust
