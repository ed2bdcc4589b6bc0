// SPDX-License-Identifier: GPL-2.0-or-later
// The Linux layer's syncs: fdatasync, the folder's fsync, and syncfs for all that a commit point
// wrote at once, so that nothing has to be remembered of what was written.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file.h"
#include "platform/hostfile.h"

ssize_t HostWriteV(int fd, const iovec* iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}

int HostSyncAll(int fd) {
  int r;
  do {
    CountSysCall(SysKind::Sync);
    r = fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// syncfs covers every change: nothing needs noting.
void NoteFileChanged(int) {}
void NoteFolderChanged(std::string_view) {}

bool FileClose(int fd) {
  CountSysCall(SysKind::Close);
  return close(fd) == 0;
}

bool FileSync(int fd) {
  int r;
  do {
    CountSysCall(SysKind::Sync);
    r = fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool FileStartSync(int fd) {
  CountSysCall(SysKind::Sync);
  return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
}

bool SyncDirectory(std::string_view dir) {
  CountSysCall(SysKind::Open);
  int fd = open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int r;
  do {
    CountSysCall(SysKind::Sync);
    r = fsync(fd);
  } while (r != 0 && errno == EINTR);
  bool ok = r == 0 || errno == EINVAL || errno == EROFS;
  int saved = errno;
  CountSysCall(SysKind::Close);
  close(fd);
  errno = saved;
  return ok;
}

bool SyncFileSystemOf(std::string_view dir) {
  if (WriteLimitReached()) {
    errno = ENOSPC;
    return false;
  }
  CountSysCall(SysKind::Open);
  int fd = open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  CountSysCall(SysKind::Sync);
  bool ok = syncfs(fd) == 0;
  int saved = errno;
  CountSysCall(SysKind::Close);
  close(fd);
  errno = saved;
  return ok;
}

bool SyncsFileSystemAtOnce() {
  return true;
}
