// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hostfile.h"
#include "platform/path.h"

// Offsets, sizes and times pass between this layer and the host as 64-bit numbers on every host,
// 32-bit ones included: a log past 2 GiB, an inode number of XFS or NFS and a date after 2038
// must never be cut short (the build asks the C library for them).
static_assert(sizeof(off_t) == 8, "64-bit file offsets: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "64-bit inode numbers: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "64-bit times: build with _TIME_BITS=64");

namespace {

// UINT64_MAX stands for no limit. Each group needs its own entry here, since one left out would
// start at zero, which is a limit with no room at all.
uint64_t g_writeLimit[kSysGroups] = {UINT64_MAX, UINT64_MAX};
// Bytes stored per group since the last SetWriteLimit. FileWriteAt and FileWriteAtV add to it even
// while no limit is set.
uint64_t g_written[kSysGroups] = {};

// The mask keeps the permission bits with set-uid, set-gid and sticky, and drops the file type, so
// a folder cannot be told from a file by info->mode.
void FillInfo(const struct stat& st, FileInfo* info) {
  info->size = static_cast<uint64_t>(st.st_size);
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->device = static_cast<uint64_t>(st.st_dev);
  info->inode = static_cast<uint64_t>(st.st_ino);
  info->modified = static_cast<int64_t>(st.st_mtime);
}

// Handles for the null device: a descriptor of /dev/null keeps the calls uniform, and the
// null device can never be created, truncated or locked.
int OpenNull(FileAccess access) {
  int flags = access == FileAccess::Read    ? O_RDONLY
              : access == FileAccess::Write ? O_WRONLY
                                            : O_RDWR;
  CountSysCall(SysKind::Open);
  return open("/dev/null", flags | O_CLOEXEC);
}

}  // namespace

int FileOpen(std::string_view path, FileAccess access, FileShare share, FileCreate create,
             unsigned perms, FileError* error) {
  // The null device is the null device by any path: no folder is looked at for it.
  if (IsNullDevice(path)) return FileOpenExact(path, access, share, create, perms, error);
  // An exclusive creation takes the exact name: looking for a case variant would read the whole
  // folder for every new file. Callers that must keep one name whatever its case ask PathExists.
  std::string host = create == FileCreate::Exclusive ? HostPath(path) : FindExisting(path);
  return FileOpenExact(host, access, share, create, perms, error, nullptr);
}

// The steps run in a fixed order: open, look, lock, truncate, fill *info. A step that fails after
// the open closes the descriptor first, so the caller gets either a descriptor with its lock held
// or -1 and nothing to clean up.
int FileOpenExact(std::string_view hostPath, FileAccess access, FileShare share, FileCreate create,
                  unsigned perms, FileError* error, FileInfo* info) {
  FileError dummy;
  FileError& err = error != nullptr ? *error : dummy;
  err = FileError::None;
  // Share, create and perms play no part for the null device, and *info is left at its zero
  // defaults.
  if (IsNullDevice(hostPath)) {
    int fd = OpenNull(access);
    if (fd < 0) err = FileError::Other;
    if (info != nullptr) *info = FileInfo{};
    return fd;
  }
  std::string host(hostPath);
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::Read:
      flags |= O_RDONLY;
      break;
    case FileAccess::Write:
      flags |= O_WRONLY;
      break;
    case FileAccess::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (create) {
    case FileCreate::Existing:
      break;
    case FileCreate::Exclusive:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileCreate::IfMissing:
      flags |= O_CREAT;
      break;
    case FileCreate::Truncate:
      // O_TRUNC is left out on purpose: open would empty the file even if another process holds
      // its lock and this call then ends in Locked.
      flags |= O_CREAT;
      break;  // truncated after the lock is held
  }
  int fd;
  do {
    CountSysCall(SysKind::Open);
    fd = open(host.c_str(), flags, perms);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno == ENOENT   ? FileError::NotFound
          : errno == EEXIST ? FileError::Exists
          : errno == EISDIR ? FileError::IsDirectory
                            : FileError::Other;
    return -1;
  }
  // With O_CREAT alone, open does not tell whether it made the file, so the folder is noted either
  // way. One note too many costs a sync, while one too few could lose the name.
  if ((flags & O_CREAT) != 0) NoteFolderChanged(host);
  struct stat st = {};
  // A file that O_EXCL has just made is an empty regular file: there is nothing to ask of it.
  bool made = create == FileCreate::Exclusive && info == nullptr;
  if (!made) CountSysCall(SysKind::Stat);
  // A folder opens without error for reading, so its type has to be checked here. For writing,
  // open itself has already refused it with EISDIR.
  if (!made && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    FileClose(fd);
    err = FileError::IsDirectory;
    return -1;
  }
  if (share != FileShare::DenyNone) {
    // The lock type must fit the access: a shared lock needs read access, an exclusive one
    // write access; a write-only deny-write open takes the exclusive lock.
    bool exclusive = share == FileShare::DenyReadWrite || access == FileAccess::Write;
    // The host refuses an exclusive lock on a read-only descriptor. Read with DenyReadWrite
    // therefore takes a shared lock, which conflicts with exclusive locks but not with other
    // shared ones.
    if (access == FileAccess::Read) exclusive = false;
    // Offset 0 with length 0 locks to the end of the file however far it grows, so bytes appended
    // later are covered too.
    LockResult lr = FileLockRange(fd, 0, 0, exclusive);
    if (lr != LockResult::Ok) {
      FileClose(fd);
      err = lr == LockResult::Busy ? FileError::Locked : FileError::Other;
      return -1;
    }
  }
  if (create == FileCreate::Truncate && st.st_size != 0) {
    NoteFileChanged(fd);
    CountSysCall(SysKind::Resize);
    if (ftruncate(fd, 0) != 0) {
      FileClose(fd);
      err = FileError::Other;
      return -1;
    }
    // Keeps the size handed out in *info in step with the emptied file.
    st.st_size = 0;
  }
  if (info != nullptr) FillInfo(st, info);
  return fd;
}

namespace {

// One open of a host path, with the host's answer told as a FileError.
int OpenPlain(std::string_view hostPath, int flags, unsigned perms, FileError* error) {
  std::string host(hostPath);
  int fd;
  do {
    CountSysCall(SysKind::Open);
    fd = open(host.c_str(), flags, perms);
  } while (fd < 0 && errno == EINTR);
  // Made or emptied: the file and its folder entry have changed.
  if (fd >= 0 && (flags & O_CREAT) != 0) {
    NoteFolderChanged(host);
    NoteFileChanged(fd);
  }
  // The notes above are made only on success, so on failure errno is still the one open left.
  if (error != nullptr) {
    *error = fd >= 0           ? FileError::None
             : errno == ENOENT ? FileError::NotFound
             : errno == EISDIR ? FileError::IsDirectory
                               : FileError::Other;
  }
  return fd;
}

}  // namespace

int FileOpenPlain(std::string_view hostPath, FileAccess access, FileError* error) {
  if (IsNullDevice(hostPath)) {
    return FileOpenExact(hostPath, access, FileShare::DenyNone, FileCreate::Existing, 0666, error);
  }
  int flags = O_CLOEXEC | (access == FileAccess::Read    ? O_RDONLY
                           : access == FileAccess::Write ? O_WRONLY
                                                         : O_RDWR);
  // Without O_CREAT the host ignores the permissions, hence the 0.
  return OpenPlain(hostPath, flags, 0, error);
}

int FileOpenPlainTruncate(std::string_view hostPath, unsigned perms, FileError* error) {
  if (IsNullDevice(hostPath)) {
    return FileOpenExact(hostPath, FileAccess::Write, FileShare::DenyNone, FileCreate::Existing,
                         0666, error);
  }
  return OpenPlain(hostPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perms, error);
}

bool FileReadAt(int fd, uint64_t offset, void* buf, size_t n, size_t* got) {
  size_t total = 0;
  auto* p = static_cast<char*>(buf);
  while (total < n) {
    CountSysCall(SysKind::Read);
    ssize_t r = pread(fd, p + total, n - total, static_cast<off_t>(offset + total));
    // An interrupted call moved nothing and total is unchanged, so the same range is asked for
    // again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *got = total;
      return false;
    }
    // Zero bytes means the end of the file: the result is true with a short count. For n = 100 on
    // a file with 60 bytes left, the first pass gives 60, the second 0, and *got is 60.
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *got = total;
  return true;
}

bool FileReadOnce(int fd, uint64_t offset, void* buf, size_t n, size_t* got) {
  ssize_t r;
  do {
    CountSysCall(SysKind::Read);
    r = pread(fd, buf, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  *got = r > 0 ? static_cast<size_t>(r) : 0;
  return r >= 0;
}

bool FileWriteAt(int fd, uint64_t offset, const void* buf, size_t n) {
  // Noted before the first byte goes out, so a write that fails halfway still counts as a change.
  if (n > 0) NoteFileChanged(fd);
  size_t group = static_cast<size_t>(CurrentSysGroup());
  size_t total = 0;
  const auto* p = static_cast<const char*>(buf);
  while (total < n) {
    size_t ask = n - total;
    // Under a limit this cannot wrap, because each request is cut to the room left. With a limit
    // of 100 and 70 stored, a write of 50 stores 30, then finds no room and fails with ENOSPC.
    uint64_t room = g_writeLimit[group] - g_written[group];
    if (g_writeLimit[group] != UINT64_MAX) {
      if (room == 0) {
        errno = ENOSPC;
        return false;
      }
      if (ask > room) ask = static_cast<size_t>(room);
    }
    CountSysCall(SysKind::Write);
    ssize_t w = pwrite(fd, p + total, ask, static_cast<off_t>(offset + total));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    // A write that stores nothing and reports no error would keep this loop going forever, so it
    // is turned into EIO.
    if (w == 0) {
      errno = EIO;
      return false;
    }
    total += static_cast<size_t>(w);
    g_written[group] += static_cast<uint64_t>(w);
  }
  return true;
}

// The position is kept as a piece index and the bytes done within it, and the list for the host is
// built anew from there on each pass. A short write or an interruption thus needs no repair of an
// old list.
bool FileWriteAtV(int fd, uint64_t offset, const FilePiece* pieces, size_t count) {
  constexpr size_t kMaxPieces = 1024;
  if (count > 0) NoteFileChanged(fd);
  size_t group = static_cast<size_t>(CurrentSysGroup());
  std::vector<iovec> iov;
  iov.reserve(count < kMaxPieces ? count : kMaxPieces);
  size_t next = 0;  // first piece not yet fully written
  size_t skip = 0;  // bytes of pieces[next] already written
  uint64_t at = offset;
  while (next < count) {
    // Steps over empty pieces. Past this point the current piece has bytes left, so with room
    // available the list below gets at least one entry.
    if (pieces[next].size == skip) {
      ++next;
      skip = 0;
      continue;
    }
    uint64_t room = g_writeLimit[group] - g_written[group];
    if (g_writeLimit[group] != UINT64_MAX && room == 0) {
      errno = ENOSPC;
      return false;
    }
    iov.clear();
    uint64_t ask = 0;
    // Without a limit, room is what the counter lacks to UINT64_MAX, so in practice only the piece
    // count ends the loop.
    for (size_t i = next; i < count && iov.size() < kMaxPieces && ask < room; ++i) {
      const char* base = static_cast<const char*>(pieces[i].data) + (i == next ? skip : 0);
      size_t len = pieces[i].size - (i == next ? skip : 0);
      if (len == 0) continue;
      if (ask + len > room) len = static_cast<size_t>(room - ask);
      // iovec also serves reads and so has no const pointer; a write only reads the bytes.
      iov.push_back(iovec{const_cast<char*>(base), len});
      ask += len;
    }
    CountSysCall(SysKind::Write);
    ssize_t w = HostWriteV(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    g_written[group] += static_cast<uint64_t>(w);
    at += static_cast<uint64_t>(w);
    // Moves the position on by what was stored. With pieces of 10, 20 and 30 bytes and 25 stored,
    // the first is used up, 15 go to the second, and the next pass starts at its byte 15.
    for (size_t done = static_cast<size_t>(w); done > 0;) {
      size_t left = pieces[next].size - skip;
      if (done < left) {
        skip += done;
        done = 0;
      } else {
        done -= left;
        ++next;
        skip = 0;
      }
    }
  }
  return true;
}

bool FileLookAt(int fd, FileInfo* info) {
  struct stat st;
  CountSysCall(SysKind::Stat);
  if (fstat(fd, &st) != 0) return false;
  FillInfo(st, info);
  return true;
}

bool PathLookAt(std::string_view hostPath, FileInfo* info) {
  struct stat st;
  CountSysCall(SysKind::Stat);
  if (stat(std::string(hostPath).c_str(), &st) != 0) return false;
  FillInfo(st, info);
  return true;
}

bool FileLength(int fd, uint64_t* size) {
  struct stat st;
  CountSysCall(SysKind::Stat);
  if (fstat(fd, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Growth by this call is neither checked against the write limit nor counted in it.
bool FileResize(int fd, uint64_t size) {
  NoteFileChanged(fd);
  CountSysCall(SysKind::Resize);
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Gives the same number as FileInfo::device, so the two can be compared. Links are followed, so it
// is the target's file system that counts.
bool FileSystemOf(std::string_view path, uint64_t* id) {
  struct stat st = {};
  CountSysCall(SysKind::Stat);
  if (stat(std::string(path).c_str(), &st) != 0) return false;
  *id = static_cast<uint64_t>(st.st_dev);
  return true;
}

bool FileSetMode(int fd, unsigned mode) {
  NoteFileChanged(fd);
  CountSysCall(SysKind::Other);
  // The umask does not apply here, unlike the permissions given to an open.
  return fchmod(fd, mode) == 0;
}

bool WriteLimitSet(SysGroup group) {
  return g_writeLimit[static_cast<size_t>(group)] != UINT64_MAX;
}

// SyncFileSystemOf asks this first, so a commit on a full disk fails even if no write was cut
// short. A limit of 0 counts as reached at once.
bool WriteLimitReached() {
  size_t g = static_cast<size_t>(CurrentSysGroup());
  return g_writeLimit[g] != UINT64_MAX && g_written[g] >= g_writeLimit[g];
}

void SetWriteLimit(SysGroup group, uint64_t bytes) {
  size_t g = static_cast<size_t>(group);
  g_writeLimit[g] = bytes;
  // The count must restart with the limit: a limit of 100 set after 500 stored bytes would
  // otherwise make the room wrap around to a huge number.
  g_written[g] = 0;
}

// These locks belong to the process, not the descriptor. A second lock by the same process on the
// same bytes replaces the first and is never Busy.
LockResult FileLockRange(int fd, uint64_t offset, uint64_t length, bool exclusive) {
  struct flock fl = {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  int r;
  do {
    CountSysCall(SysKind::Lock);
    r = fcntl(fd, F_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return LockResult::Ok;
  // POSIX lets a host report a conflicting lock with either of these two codes.
  return errno == EACCES || errno == EAGAIN ? LockResult::Busy : LockResult::Error;
}

// Unlocking bytes that hold no lock succeeds. As the process has one set of locks per file,
// releasing a range also takes it out of a whole-file sharing lock from FileOpenExact.
bool FileUnlockRange(int fd, uint64_t offset, uint64_t length) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  CountSysCall(SysKind::Lock);
  return fcntl(fd, F_SETLK, &fl) == 0;
}
