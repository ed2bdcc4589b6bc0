// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/path.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/syscount.h"

namespace {
// Maps DOS-style names to host paths and finds out what they name. HostPath turns the separators
// round, FindExisting builds on it to settle the case of the last component, and ResolveLinks
// starts from that result and follows links one step at a time. KindOfFile takes a path already in
// host form and hands the mode bits to KindOfMode. This counter is the state kept between calls,
// and it rises once for each folder scan FindExisting begins.
uint64_t g_folderReads = 0;
}  // namespace

uint64_t FolderReads() {
  return g_folderReads;
}
void CountFolderRead() {
  ++g_folderReads;
  CountSysCall(SysKind::Folder);
}

std::string HostPath(std::string_view path) {
  std::string host(path);
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return host;
}

bool IsNullDevice(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    // A colon ends a prefix too, so C:nul.txt gives start 2, base "nul.txt" and then "nul". A
    // trailing separator leaves an empty base, which is no null device.
    if (IsPathSeparator(path[i]) || path[i] == ':') start = i + 1;
  }
  std::string_view base = path.substr(start);
  base = base.substr(0, base.find('.'));
  return base.size() == 3 && strncasecmp(base.data(), "NUL", 3) == 0;
}

FileKind KindOfFile(std::string_view hostPath) {
  if (IsNullDevice(hostPath)) return FileKind::Null;
  struct stat st;
  CountSysCall(SysKind::Stat);
  if (stat(std::string(hostPath).c_str(), &st) != 0) return FileKind::Missing;
  // The host's own null device, by whatever name: read as empty, as NUL is.
  if (S_ISCHR(st.st_mode)) {
    struct stat null;
    CountSysCall(SysKind::Stat);
    // The device numbers are compared, not the names, so another node for the same device also
    // counts as Null.
    if (stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && null.st_rdev == st.st_rdev) {
      return FileKind::Null;
    }
  }
  return KindOfMode(st.st_mode);
}

FileKind KindOfMode(unsigned mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISFIFO(mode)) return FileKind::Pipe;
  return FileKind::Other;
}

std::string FindExisting(std::string_view path) {
  std::string host = HostPath(path);
  struct stat st;
  if (host.empty()) return host;
  CountSysCall(SysKind::Stat);
  // lstat keeps a dangling link as an existing name, and ResolveLinks needs the link itself.
  if (lstat(host.c_str(), &st) == 0) return host;
  size_t slash = host.rfind('/');
  // For "/FOO" the slash is at 0 and the folder must stay "/", not become empty; a bare "FOO" is
  // sought in ".".
  std::string dir = slash == std::string::npos ? "." : host.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  if (name.empty()) return host;
  CountFolderRead();
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return host;
  std::string best;
  while (struct dirent* e = readdir(d)) {
    // Keeping the smallest name makes the choice independent of readdir order: of "Foo" and "FOO",
    // "FOO" wins.
    if (strcasecmp(e->d_name, name.c_str()) == 0 && (best.empty() || best > e->d_name)) {
      best = e->d_name;
    }
  }
  closedir(d);
  if (best.empty()) return host;
  return slash == std::string::npos ? best : host.substr(0, slash + 1) + best;
}

bool ResolveLinks(std::string_view path, std::string* target) {
  *target = std::string(path);
  if (IsNullDevice(path)) return true;
  std::string host = FindExisting(path);
  struct stat st;
  if (lstat(host.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  constexpr size_t kMaxLinks = 40;  // as the kernel allows along one path
  std::vector<uid_t> linkOwners;
  while (S_ISLNK(st.st_mode)) {
    if (linkOwners.size() == kMaxLinks) return false;
    linkOwners.push_back(st.st_uid);
    char buf[4096];
    ssize_t n = readlink(host.c_str(), buf, sizeof buf);
    // readlink adds no terminator and cuts silently, so a completely filled buffer may hold only
    // part of the target and is refused.
    if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return false;
    std::string next(buf, static_cast<size_t>(n));
    size_t slash = host.rfind('/');
    // A relative target replaces the link's last component: "a/b" pointing to "c" becomes "a/c".
    if (next[0] != '/' && slash != std::string::npos) next = host.substr(0, slash + 1) + next;
    host = next;
    if (lstat(host.c_str(), &st) != 0) return false;
  }
  // Owners are checked only after the loop, because st describes the final file only then.
  for (uid_t owner : linkOwners) {
    if (owner != 0 && owner != geteuid() && owner != st.st_uid) return false;
  }
  *target = host;
  return true;
}
