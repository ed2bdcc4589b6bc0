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

#include "platform/path.h"
#include "platform/syscount.h"

namespace {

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
  return CountedStat(FindExisting(path), &st) != 0 && errno == ENOENT;
}

bool PathExistsExact(std::string_view path) {
  if (IsNullDevice(path)) return true;
  struct stat st;
  CountSysCall(SysKind::Stat);
  return lstat(HostPath(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) {
  struct stat st;
  return !IsNullDevice(path) && CountedStat(FindExisting(path), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(std::string_view path) {
  if (IsNullDevice(path)) return false;
  CountSysCall(SysKind::MakeDir);
  return mkdir(HostPath(path).c_str(), 0777) == 0;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point for the last '*'.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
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
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool ListFiles(std::string_view hostDir, std::string_view pattern,
               std::vector<std::string>* names) {
  names->clear();
  std::string host = hostDir.empty() ? std::string(".") : std::string(hostDir);
  CountFolderRead();
  // The folder's entries straight from the host, in blocks: an open, the reads to its end and a
  // close, and nothing more for a folder of any size.
  int fd;
  do {
    fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  alignas(struct dirent64) static char block[32768];
  bool ok = true;
  for (;;) {
    ssize_t n = getdents64(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(block + at);
      at += e->d_reclen;
      if (e->d_name[0] == '.') continue;
      if (!WildcardMatch(pattern, e->d_name)) continue;
      // The folder entry tells a regular file from the rest on most file systems; only where
      // it cannot does the file itself have to be asked.
      if (e->d_type != DT_UNKNOWN) {
        if (e->d_type != DT_REG) continue;
      } else {
        struct stat st;
        std::string full = host + "/" + e->d_name;
        CountSysCall(SysKind::Stat);
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      names->emplace_back(e->d_name);
    }
  }
  close(fd);
  // A folder read only in part would hide its other files: none then.
  if (!ok) names->clear();
  return ok;
}

std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern) {
  std::vector<std::string> found;
  ListFiles(FindExisting(dir), pattern, &found);
  return found;
}

bool RemoveFile(std::string_view path) {
  if (IsNullDevice(path)) return false;
  return RemoveExact(FindExisting(path));
}

bool RemoveExact(std::string_view hostPath) {
  if (IsNullDevice(hostPath)) return false;
  CountSysCall(SysKind::Remove);
  return unlink(std::string(hostPath).c_str()) == 0;
}

bool MayReplace(std::string_view path) {
  if (IsNullDevice(path)) return false;
  std::string host = FindExisting(path);
  struct stat st;
  // A device node or a directory must never be replaced by a rename.
  CountSysCall(SysKind::Stat);
  if (lstat(host.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) && CountedStat(host, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  size_t slash = host.rfind('/');
  std::string folder = slash == std::string::npos ? "." : host.substr(0, slash == 0 ? 1 : slash);
  CountSysCall(SysKind::Stat);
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
  return hostA.compare(0, nameA, hostB, 0, nameB) == 0 &&
         strcasecmp(hostA.c_str() + nameA, hostB.c_str() + nameB) == 0;
}

bool RenameFile(std::string_view from, std::string_view to) {
  if (IsNullDevice(from) || IsNullDevice(to)) return false;
  return RenameExact(FindExisting(from), FindExisting(to));
}

bool RenameExact(std::string_view hostFrom, std::string_view hostTo) {
  if (IsNullDevice(hostFrom) || IsNullDevice(hostTo)) return false;
  CountSysCall(SysKind::Rename);
  return std::rename(std::string(hostFrom).c_str(), std::string(hostTo).c_str()) == 0;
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
  return chmod(FindExisting(to).c_str(), st.st_mode & 07777) == 0;
}
