// SPDX-License-Identifier: GPL-2.0-or-later
// The POSIX layer's syncs, for hosts without syncfs (macOS, FreeBSD, Linux without liburing):
// what a commit point would have made durable with one sync of the file system is made durable
// file by file and then folder by folder. So every file written through this layer is synced
// before it is closed, unless it was synced since its last change; SyncFileSystemOf syncs the
// files still open with changes and every folder whose entries changed. On macOS, fsync leaves the
// data in the drive's cache: there F_FULLFSYNC is what reaches the disk.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/hostfile.h"

namespace {

std::vector<uint8_t> g_changed;  // by descriptor: changed since its last sync
size_t g_changedCount = 0;
std::vector<std::string> g_folders;  // folders whose entries changed since their last sync
// A sync that failed: what it was to keep may be lost, and a later sync of the same file can
// report success all the same (the host drops the failed pages), so every sync of the file system
// fails from then on and nothing is marked as durable that may not be.
int g_lostSync = 0;

void SetChanged(int fd, bool on) {
  if (fd < 0) return;
  size_t i = static_cast<size_t>(fd);
  if (i >= g_changed.size()) {
    if (!on) return;
    g_changed.resize(std::max<size_t>(i + 1, 64), 0);
  }
  if (g_changed[i] == static_cast<uint8_t>(on)) return;
  g_changed[i] = static_cast<uint8_t>(on);
  if (on) {
    ++g_changedCount;
  } else {
    --g_changedCount;
  }
}

bool Changed(int fd) {
  return fd >= 0 && static_cast<size_t>(fd) < g_changed.size() &&
         g_changed[static_cast<size_t>(fd)] != 0;
}

// A file system that cannot sync (a device, a pipe, some network ones) refuses with these.
bool NothingToSync(int err) {
  return err == EINVAL || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP || err == ENOTTY;
}

// Makes the file's data (or, with `all`, everything of it) durable on the disk itself.
int DurableSync(int fd, bool all) {
  int r;
#ifdef F_FULLFSYNC
  do {
    CountSysCall(SysKind::Sync);
    r = fcntl(fd, F_FULLFSYNC);
  } while (r != 0 && errno == EINTR);
  // Refused where the file system cannot (a network one, some folders): fsync then.
  if (r == 0 || !NothingToSync(errno)) return r;
#endif
#if defined(_POSIX_SYNCHRONIZED_IO) && _POSIX_SYNCHRONIZED_IO > 0
  do {
    CountSysCall(SysKind::Sync);
    r = all ? fsync(fd) : fdatasync(fd);
  } while (r != 0 && errno == EINTR);
#else
  (void)all;
  do {
    CountSysCall(SysKind::Sync);
    r = fsync(fd);
  } while (r != 0 && errno == EINTR);
#endif
  return r;
}

// A folder's name without the slashes at its end, so that one folder is noted once.
std::string Folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string(".") : std::string(path);
}

std::string FolderOf(std::string_view hostPath) {
  size_t slash = hostPath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Folder(hostPath.substr(0, slash == 0 ? 1 : slash));
}

bool SyncFolder(const std::string& dir) {
  int fd;
  do {
    CountSysCall(SysKind::Open);
    fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = DurableSync(fd, true) == 0 || NothingToSync(errno);
  int saved = errno;
  CountSysCall(SysKind::Close);
  close(fd);
  errno = saved;
  return ok;
}

void ForgetFolder(const std::string& dir) {
  auto it = std::find(g_folders.begin(), g_folders.end(), dir);
  if (it != g_folders.end()) g_folders.erase(it);
}

}  // namespace

ssize_t HostWriteV(int fd, const iovec* iov, int count, off_t offset) {
#ifdef HALBO_HAVE_PWRITEV
  return pwritev(fd, iov, count, offset);
#else
  // Without pwritev (macOS before 11), the pieces are gathered into one buffer and written in
  // one call: as few writes as pwritev makes, for the cost of a copy. A piece larger than the
  // buffer goes on its own.
  constexpr size_t kGather = 1 << 18;
  static char gather[kGather];
  if (count <= 0) return 0;
  if (iov[0].iov_len >= kGather) return pwrite(fd, iov[0].iov_base, iov[0].iov_len, offset);
  size_t used = 0;
  for (int i = 0; i < count && used + iov[i].iov_len <= kGather; ++i) {
    std::memcpy(gather + used, iov[i].iov_base, iov[i].iov_len);
    used += iov[i].iov_len;
  }
  return pwrite(fd, gather, used, offset);
#endif
}

int HostSyncAll(int fd) {
  return DurableSync(fd, true);
}

void NoteFileChanged(int fd) {
  SetChanged(fd, true);
}

void NoteFolderChanged(std::string_view hostPath) {
  std::string dir = FolderOf(hostPath);
  // Mostly the folder noted last: a commit point writes area after area.
  if (!g_folders.empty() && g_folders.back() == dir) return;
  if (std::find(g_folders.begin(), g_folders.end(), dir) == g_folders.end()) {
    g_folders.push_back(std::move(dir));
  }
}

bool FileClose(int fd) {
  bool synced = true;
  if (Changed(fd)) {
    synced = FileSync(fd);
    if (!synced) {
      g_lostSync = errno != 0 ? errno : EIO;
      SetChanged(fd, false);
    }
  }
  CountSysCall(SysKind::Close);
  bool closed = close(fd) == 0;
  return closed && synced;
}

bool FileSync(int fd) {
  bool ok = DurableSync(fd, false) == 0 || NothingToSync(errno);
  if (ok) SetChanged(fd, false);
  return ok;
}

bool FileStartSync(int) {
  return false;  // only a hint, and no portable call gives it
}

bool SyncDirectory(std::string_view dir) {
  std::string host = Folder(dir);
  if (!SyncFolder(host)) return false;
  ForgetFolder(host);
  return true;
}

bool SyncFileSystemOf(std::string_view dir) {
  if (WriteLimitReached()) {
    errno = ENOSPC;
    return false;
  }
  // More than the folder's file system is made durable: whatever is pending, wherever it lies,
  // which is never less than asked.
  for (size_t fd = 0; g_changedCount > 0 && fd < g_changed.size(); ++fd) {
    if (g_changed[fd] == 0) continue;
    int d = static_cast<int>(fd);
    if (!FileSync(d)) {
      if (errno == EBADF) {
        SetChanged(d, false);  // closed by other means: nothing of it is left to sync here
        continue;
      }
      g_lostSync = errno;
      SetChanged(d, false);
    }
  }
  std::string asked = Folder(dir);
  bool askedSynced = false;
  while (!g_folders.empty()) {
    // A folder that is gone has no entries left to keep.
    bool synced = SyncFolder(g_folders.back());
    if (!synced && errno != ENOENT && errno != ENOTDIR) return false;
    askedSynced = askedSynced || (synced && g_folders.back() == asked);
    g_folders.pop_back();
  }
  if (g_lostSync != 0) {
    errno = g_lostSync;
    return false;
  }
  // The folder must be there, as for syncfs, which opens it.
  return askedSynced || SyncFolder(asked);
}

bool SyncsFileSystemAtOnce() {
  return false;
}
