// The users of this computer, as a sentence names them: the owner of a file or folder that is not
// the person's own is named by the user name the password database gives, so the person can tell
// who made it.
#pragma once

#include <sys/types.h>

#include <string>

namespace noxel_core::users {

// "the user {name}" for a user the password database knows, else "the user with id {uid}".
std::string named(uid_t uid);

}  // namespace noxel_core::users
