// Who, besides the user, could have written a file or put it in place: the
// one place that decides whether a settings file, which says where the
// secret key is sent, can be trusted. The rules are ssh's for its own
// configuration (safe_path): the file (where it is a link, its target too)
// and every folder from it up to the home folder, the home folder included
// (up to / for a file outside it), each owned by the user or root, and
// writable by no one else: not by others, not by a group that anyone else
// belongs to, not through an ACL.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace faceattr {

// A file or folder that someone else could have written, and why.
struct Unsafe {
  std::string path;  // the file itself, its link's target, or a folder
  bool folder = false;
  std::string why;  // "is writable by others (mode 0602)"
};

// Checks the file at `path`, whose status (its target's, where it is a
// link) is `file`, and the folders that hold it and its target, as the
// rules say; `home`, where not empty, is where the walk up the folders ends.
std::optional<Unsafe> who_else_may_write(const std::string& path, const struct stat& file, const std::string& home);

// "0620": a mode's permission bits.
std::string mode_text(mode_t mode);

// Whether group `gid` holds no one but the user `user` (of primary group
// `primary`): every member it lists is the user, every user whose primary
// group it is (`primary_users`) is the user, and the user belongs to it.
bool private_group(const std::string& user, gid_t primary, gid_t gid, const std::vector<std::string>& listed,
                   const std::vector<std::string>& primary_users);

// One entry of a POSIX ACL as the system stores it: its kind (ACL_USER and
// so on, as <linux/posix_acl_xattr.h> numbers them), its permission bits
// and the user or group it names.
struct AclEntry {
  unsigned tag;
  unsigned perm;
  unsigned id;
};
// The entries of an ACL in the system's xattr form; none where it is not
// one.
std::vector<AclEntry> parse_acl(const std::string& xattr);

}  // namespace faceattr
