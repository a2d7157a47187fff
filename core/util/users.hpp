// The users of this computer, as a sentence names them: the owner of a file or folder that is not
// the person's own is named by the user name the password database gives, so the person can tell
// who made it. And who belongs to a group, for a folder that its group may write.
#pragma once

#include <sys/types.h>

#include <string>

namespace noxel_core::users {

// "the user {name}" for a user the password database knows, else "the user with id {uid}".
std::string named(uid_t uid);

// The user name alone ("ada"), else the id as digits: what a command (chown) takes.
std::string login(uid_t uid);

// The home folder the password database gives `uid`; empty when it gives none.
std::string home(uid_t uid);

// "the group {name}" for a group the group database knows, else "the group with id {gid}".
std::string group_named(gid_t gid);

// The group name alone ("team"), else the id as digits: what a command (setfacl) takes.
std::string group_login(gid_t gid);

// Whether no account but `uid` belongs to the group `gid`: the group lists no other member, and no
// other account of the password database has it as its own group. A user's private group (which
// Debian gives every account) is theirs alone; a group no account belongs to holds nobody.
bool only_member(gid_t gid, uid_t uid);

}  // namespace noxel_core::users
