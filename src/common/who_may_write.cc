#include "common/who_may_write.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

// ACLs live in an extended attribute on Linux.
#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include "common/paths.h"
#include "common/releaser.h"

namespace faceattr {
namespace {

// The kinds of ACL entry and the write bit, as the system stores them.
constexpr unsigned kAclUser = 0x02;
constexpr unsigned kAclGroupObj = 0x04;
constexpr unsigned kAclGroup = 0x08;
constexpr unsigned kAclMask = 0x10;
constexpr unsigned kWrite = 0x02;

// The group as the system's user and group databases have it.
bool system_private_group(gid_t gid, uid_t uid) {
  const passwd* user = ::getpwuid(uid);
  if (user == nullptr) return false;
  const std::string name = user->pw_name;
  const gid_t primary = user->pw_gid;
  const group* members = ::getgrgid(gid);
  if (members == nullptr) return false;
  std::vector<std::string> listed;
  for (char* const* member = members->gr_mem; *member != nullptr; ++member) listed.emplace_back(*member);
  std::vector<std::string> primary_users;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    if (entry->pw_gid == gid) primary_users.emplace_back(entry->pw_name);
  }
  ::endpwent();
  return private_group(name, primary, gid, listed, primary_users);
}

// The access ACL of `path`; empty where it has none or the system keeps
// none.
std::string acl_of(const std::string& path) {
#if defined(__linux__)
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  if (size <= 0) return {};
  std::string acl(static_cast<std::size_t>(size), '\0');
  const ssize_t read = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  if (read < 0) return {};
  acl.resize(static_cast<std::size_t>(read));
  return acl;
#else
  (void)path;
  return {};
#endif
}

// Why someone other than the user (or root) could have written what `st`
// describes, if anyone could: its owner, or write permission for others, for
// a group with other members, or for anyone else through an ACL. A folder
// whose sticky bit keeps others from replacing what is not theirs is as
// safe as one they cannot write.
std::optional<std::string> others_may_write(const std::string& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return "is owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0) return "is writable by others (mode " + mode_text(st.st_mode) + ")";
  // With an ACL, the mode's group bits are its mask: what the owning group
  // and each named user and group may do is in its entries, within the mask.
  bool group_writes = (st.st_mode & S_IWGRP) != 0;
  const std::vector<AclEntry> acl = parse_acl(acl_of(path));
  unsigned mask = 07;
  for (const AclEntry& entry : acl) {
    if (entry.tag == kAclMask) mask = entry.perm;
  }
  for (const AclEntry& entry : acl) {
    const bool writes = (entry.perm & mask & kWrite) != 0;
    if (entry.tag == kAclGroupObj) group_writes = writes;
    if (!writes) continue;
    if (entry.tag == kAclUser && entry.id != st.st_uid) {
      return "lets user " + std::to_string(entry.id) + " write through an ACL";
    }
    if (entry.tag == kAclGroup && !system_private_group(entry.id, st.st_uid)) {
      return "lets group " + std::to_string(entry.id) + " write through an ACL";
    }
  }
  if (group_writes && !system_private_group(st.st_gid, st.st_uid)) {
    return "is writable by a group with other members (mode " + mode_text(st.st_mode) + ")";
  }
  return std::nullopt;
}

std::string real_path(const std::string& path) {
  const std::unique_ptr<char, Releaser<std::free>> real(::realpath(path.c_str(), nullptr));
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

bool private_group(const std::string& user, gid_t primary, gid_t gid, const std::vector<std::string>& listed,
                   const std::vector<std::string>& primary_users) {
  bool belongs = primary == gid;
  for (const std::vector<std::string>* members : {&listed, &primary_users}) {
    for (const std::string& member : *members) {
      if (member != user) return false;
      belongs = true;
    }
  }
  return belongs;
}

std::vector<AclEntry> parse_acl(const std::string& xattr) {
  // A little-endian header (version 2), then entries of a 16-bit tag, 16-bit
  // permission bits and a 32-bit id.
  const auto at = [&](std::size_t offset, int bytes) {
    unsigned value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(xattr[offset + i]);
    return value;
  };
  std::vector<AclEntry> entries;
  if (xattr.size() < 4 || (xattr.size() - 4) % 8 != 0 || at(0, 4) != 2) return entries;
  for (std::size_t offset = 4; offset < xattr.size(); offset += 8) {
    entries.push_back({at(offset, 2), at(offset + 2, 2), at(offset + 4, 4)});
  }
  return entries;
}

std::optional<Unsafe> who_else_may_write(const std::string& path, const struct stat& file, const std::string& home) {
  if (auto why = others_may_write(path, file)) return Unsafe{path, false, *why};
  const std::string home_folder = home.empty() ? std::string() : real_path(home);
  // The folders of the path as given, links and all (whoever may write one
  // of them may replace a link in it: a settings folder that a dotfile
  // manager links elsewhere), the real ones, and, where the file is a link,
  // those of its target.
  std::vector<std::string> starts = {real_path(folder_of(path))};
  if (!starts.front().empty()) {
    std::error_code unknown;  // (no working folder to read a relative path from: its real one stands)
    const std::filesystem::path given = std::filesystem::absolute(folder_of(path), unknown).lexically_normal();
    if (!unknown && given.string() != starts.front()) starts.push_back(given.string());
  }
  if (const std::string target = real_path(path); !target.empty() && folder_of(target) != starts.front()) {
    starts.push_back(folder_of(target));
  }
  for (const std::string& start : starts) {
    if (start.empty()) return Unsafe{folder_of(path), true, std::string("cannot be checked: ") + std::strerror(errno)};
    for (std::string folder = start;; folder = folder_of(folder)) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) {
        return Unsafe{folder, true, std::string("cannot be checked: ") + std::strerror(errno)};
      }
      if (auto why = others_may_write(folder, st)) return Unsafe{folder, true, *why};
      if (folder == "/" || folder == home_folder || real_path(folder) == home_folder) break;
    }
  }
  return std::nullopt;
}

}  // namespace faceattr
