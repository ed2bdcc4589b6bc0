// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/hostfile.h"
#include "platform/path.h"
#include "platform/syscount.h"

namespace {

// Answers questions about paths and creates, renames and removes what they name, one host call at
// a time. Most functions first turn away the null device, then get a host path from FindExisting,
// or from HostPath where the name must be taken as given. RemoveFile and RenameFile do that lookup
// and leave the work to RemoveExact and RenameExact. Whatever adds, removes or renames an entry
// calls NoteFolderChanged, only after the host call has succeeded.
int CountedStat(const std::string& host, struct stat* st) {
  CountSysCall(SysKind::Stat);
  return stat(host.c_str(), st);
}

}  // namespace

bool PathExists(std::string_view path) {
  if (IsNullDevice(path)) return true;
  struct stat st;
  return CountedStat(FindExisting(path), &st) == 0;
}

bool PathMissing(std::string_view path) {
  if (IsNullDevice(path)) return false;
  struct stat st;
  // A link whose target is gone counts as missing, as stat follows it. After EACCES or ENOTDIR
  // both this and PathExists are false.
  return CountedStat(FindExisting(path), &st) != 0 && errno == ENOENT;
}

bool PathExistsExact(std::string_view path) {
  if (IsNullDevice(path)) return true;
  struct stat st;
  CountSysCall(SysKind::Stat);
  // lstat does not follow links, so a link with no target still counts as existing.
  return lstat(HostPath(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  return !IsNullDevice(path) && CountedStat(FindExisting(path), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(std::string_view path) {
  if (IsNullDevice(path)) return false;
  std::string host = HostPath(path);
  CountSysCall(SysKind::MakeDir);
  // Fails too when the directory is already there (EEXIST). The process's umask takes bits away
  // from 0777.
  if (mkdir(host.c_str(), 0777) != 0) return false;
  NoteFolderChanged(host);
  return true;
}

// A dot is an ordinary character here: "*.*" does not match "README".
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point for the last '*'.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  // tolower is undefined for negative values, which a plain char above 127 may have.
  auto fold = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      // The last '*' takes one character more and matching resumes behind it. "*ab" on "aab": 'b'
      // fails against the second 'a', so the star takes the first 'a' and "ab" then fits.
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool ListedEntry(const std::string& host, const char* name, std::string_view pattern,
                 int knownRegular) {
  if (name[0] == '.' || !WildcardMatch(pattern, name)) return false;
  // 1 is a regular file, 0 something else; only a negative value costs the lstat below.
  if (knownRegular >= 0) return knownRegular == 1;
  struct stat st;
  std::string full = host + "/" + name;
  CountSysCall(SysKind::Stat);
  return lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern) {
  std::vector<std::string> found;
  // The result can be dropped: ListFiles leaves the list empty when it fails.
  ListFiles(FindExisting(dir), pattern, &found);
  return found;
}

bool RemoveFile(std::string_view path) {
  if (IsNullDevice(path)) return false;
  return RemoveExact(FindExisting(path));
}

bool RemoveExact(std::string_view hostPath) {
  if (IsNullDevice(hostPath)) return false;
  std::string host(hostPath);
  CountSysCall(SysKind::Remove);
  if (unlink(host.c_str()) != 0) return false;
  NoteFolderChanged(host);
  return true;
}

bool MayReplace(std::string_view path) {
  if (IsNullDevice(path)) return false;
  std::string host = FindExisting(path);
  struct stat st;
  // A device node or a directory must never be replaced by a rename.
  CountSysCall(SysKind::Stat);
  if (lstat(host.c_str(), &st) != 0) return false;
  // For a link, `st` now describes the target, which the next test judges; a link without one is
  // refused.
  if (S_ISLNK(st.st_mode) && CountedStat(host, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  size_t slash = host.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/" and "/d/a.txt" gives "/d".
  std::string folder = slash == std::string::npos ? "." : host.substr(0, slash == 0 ? 1 : slash);
  CountSysCall(SysKind::Stat);
  // A rename changes the folder's entries, so the folder's write permission counts, not the
  // file's.
  return access(folder.c_str(), W_OK) == 0;
}

bool SameFile(std::string_view a, std::string_view b) {
  if (IsNullDevice(a) || IsNullDevice(b)) return false;
  std::string hostA = FindExisting(a), hostB = FindExisting(b);
  struct stat sa, sb;
  bool hasA = CountedStat(hostA, &sa) == 0, hasB = CountedStat(hostB, &sb) == 0;
  if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (hasA || hasB) return false;
  size_t slashA = hostA.rfind('/'), slashB = hostB.rfind('/');
  size_t nameA = slashA == std::string::npos ? 0 : slashA + 1;
  size_t nameB = slashB == std::string::npos ? 0 : slashB + 1;
  // "/d/New.txt" and "/d/NEW.TXT" are the same, "/d/x" and "/D/x" are not.
  return hostA.compare(0, nameA, hostB, 0, nameB) == 0 &&
         strcasecmp(hostA.c_str() + nameA, hostB.c_str() + nameB) == 0;
}

bool RenameFile(std::string_view from, std::string_view to) {
  if (IsNullDevice(from) || IsNullDevice(to)) return false;
  return RenameExact(FindExisting(from), FindExisting(to));
}

bool RenameExact(std::string_view hostFrom, std::string_view hostTo) {
  if (IsNullDevice(hostFrom) || IsNullDevice(hostTo)) return false;
  std::string from(hostFrom), to(hostTo);
  CountSysCall(SysKind::Rename);
  if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  NoteFolderChanged(from);
  // The two names may lie in different folders.
  NoteFolderChanged(to);
  return true;
}

bool CopyOwner(std::string_view from, std::string_view to) {
  struct stat want, have;
  if (stat(FindExisting(from).c_str(), &want) != 0) return false;
  std::string host = FindExisting(to);
  // Through a descriptor of the very file, opened without following a link.
  int fd = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A copy its writer may not read is still the copy; its owner cannot change anyway.
    return errno == EACCES && lstat(host.c_str(), &have) == 0 && S_ISREG(have.st_mode) &&
           have.st_nlink == 1;
  }
  // Checked on the open descriptor, so fchown acts on the very file that passed, even if the name
  // is changed meanwhile.
  bool ok = fstat(fd, &have) == 0 && S_ISREG(have.st_mode) && have.st_nlink == 1;
  if (ok && (have.st_uid != want.st_uid || have.st_gid != want.st_gid) &&
      fchown(fd, want.st_uid, want.st_gid) != 0) {
    // EINVAL: an owner that this system (or user namespace) cannot name.
    ok = errno == EPERM || errno == EINVAL;
  }
  close(fd);
  return ok;
}

bool CopyPermissions(std::string_view from, std::string_view to) {
  struct stat st;
  if (CountedStat(FindExisting(from), &st) != 0) return false;
  CountSysCall(SysKind::Other);
  // The mask drops the file type: 0100644 becomes 0644. It keeps the set-id bits, which a change
  // of owner may clear, so CopyOwner has to come first.
  return chmod(FindExisting(to).c_str(), st.st_mode & 07777) == 0;
}
