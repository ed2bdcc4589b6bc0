// SPDX-License-Identifier: GPL-2.0-or-later
// Binary files with DOS-style sharing modes, byte-range locks and whole-buffer reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/syscount.h"

enum class FileAccess { Read, Write, ReadWrite };

// Sharing modes are whole-file fcntl locks: deny-write is a shared lock, deny-read-and-write an
// exclusive one. A lock held by another process makes the open fail with FileError::Locked.
enum class FileShare { DenyNone, DenyWrite, DenyReadWrite };

enum class FileCreate {
  Existing,   // the file must exist
  Exclusive,  // the file must not exist under its exact name (O_CREAT|O_EXCL)
  IfMissing,  // opened when it exists, else created
  Truncate,   // created or truncated
};

enum class FileError { None, Locked, NotFound, Exists, IsDirectory, Other };

// What an open learned of the file it opened.
struct FileInfo {
  uint64_t size = 0;
  unsigned mode = 0;  // permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t device = 0;  // with the inode: which file it is, whatever its name
  uint64_t inode = 0;
  int64_t modified = 0;  // seconds since 1970
};

// Opens a file; returns a descriptor, or -1 with the cause in *error (if given). The null device
// opens as a handle that reads nothing and swallows writes. New files get `perms` (before umask).
// An existing file is found without regard to case (an exclusive creation takes the exact name).
int FileOpen(std::string_view path, FileAccess access, FileShare share, FileCreate create,
             unsigned perms = 0666, FileError* error = nullptr);

// FileOpen of a host path taken exactly as it stands: no lookup of other cases, so a caller that
// has resolved a name once opens it again with no further look at the folder. *info (if given)
// receives size, permission bits and owner of the opened file.
int FileOpenExact(std::string_view hostPath, FileAccess access, FileShare share, FileCreate create,
                  unsigned perms = 0666, FileError* error = nullptr, FileInfo* info = nullptr);

// Opens an existing file at a host path exactly as it stands, and nothing more: no look at the
// file (no fstat), no lock. For files a caller opens by the thousand (messages), where every host
// call counts. A folder opens for reading too; reading it then fails.
int FileOpenPlain(std::string_view hostPath, FileAccess access, FileError* error = nullptr);

// Opens a file at a host path exactly as it stands for writing, made when it is missing (with
// `perms`, before umask) and emptied, and nothing more: no look at it, no lock.
int FileOpenPlainTruncate(std::string_view hostPath, unsigned perms, FileError* error = nullptr);

// Closes a descriptor from FileOpen. Returns false if the close failed.
bool FileClose(int fd);

// Reads up to n bytes at `offset`; *got receives the count (short only at the end of the file).
// Returns false on a read error.
bool FileReadAt(int fd, uint64_t offset, void* buf, size_t n, size_t* got);

// One read of up to n bytes at `offset` (*got receives the count): a regular file gives fewer only
// at its end, so a caller with a buffer larger than the file needs no second call to see the end.
bool FileReadOnce(int fd, uint64_t offset, void* buf, size_t n, size_t* got);

// Writes all n bytes at `offset`. Returns false on an error or a short write (errno tells why:
// ENOSPC, EFBIG, EIO ...).
bool FileWriteAt(int fd, uint64_t offset, const void* buf, size_t n);

// One piece of a gathered write.
struct FilePiece {
  const void* data;
  size_t size;
};

// Writes the pieces one after the other from `offset`, as one write where the host allows (up to
// 1024 pieces a call). Returns false as FileWriteAt does.
bool FileWriteAtV(int fd, uint64_t offset, const FilePiece* pieces, size_t count);

// Makes the file's data durable (fdatasync). False on an I/O error; a file where syncing has no
// meaning (a device, a pipe) is fine.
bool FileSync(int fd);

// Starts writing the file's dirty pages back without waiting, so that a later FileSync finds the
// work done. Only a hint: false when the host cannot do it, and nothing is lost then.
bool FileStartSync(int fd);

// Makes the entries of folder `dir` durable (fsync of the folder), so that files created or
// removed in it stay created or removed after a power cut. False on failure.
bool SyncDirectory(std::string_view dir);

// Makes all data on the file system of folder `dir` durable (syncfs). False on failure, and (like a
// write: ENOSPC) once the current group's write limit (SetWriteLimit) is used up. Where the host
// has no such call, what was written through this layer is made durable file by file instead
// (each file as it is closed, and those still open here) and then every folder whose entries
// changed: all of it, on any file system, and never less than asked.
bool SyncFileSystemOf(std::string_view dir);

// True when SyncFileSystemOf is one call of the host (syncfs); false where every file written
// through this layer is synced as it is closed (unless synced since its last change), and
// SyncFileSystemOf syncs the rest and the folders (see there). For cost checks.
bool SyncsFileSystemAtOnce();

// The file system that `path` lies on, as a number that tells file systems apart. False when the
// path cannot be looked at.
bool FileSystemOf(std::string_view path, uint64_t* id);

// Sets the permission bits of an open file. Returns false on failure.
bool FileSetMode(int fd, unsigned mode);

// Test seam for a full disk: writes in `group` (platform/syscount.h) store at most `bytes` in all
// from now on and then fail with ENOSPC; a write that crosses the limit is stored short. A limit
// of UINT64_MAX removes it.
void SetWriteLimit(SysGroup group, uint64_t bytes);

// True when `group` has a write limit (SetWriteLimit): its writes must go through this layer.
bool WriteLimitSet(SysGroup group);

// The file's length in *size. Returns false on failure.
bool FileLength(int fd, uint64_t* size);

// What an open file is now (size, identity, time of its last change). False on failure.
bool FileLookAt(int fd, FileInfo* info);
// The same for the file at a host path taken exactly as it stands (links followed), without
// opening it: an open and close of a file drops the process's record locks on it.
bool PathLookAt(std::string_view hostPath, FileInfo* info);

// Cuts or extends the file to `size` bytes. Returns false on failure.
bool FileResize(int fd, uint64_t size);

enum class LockResult { Ok, Busy, Error };

// Takes (without waiting) a byte-range lock: exclusive needs a descriptor open for writing,
// shared one open for reading. Busy when another process holds a conflicting lock.
LockResult FileLockRange(int fd, uint64_t offset, uint64_t length, bool exclusive);

// Releases a byte-range lock taken with FileLockRange.
bool FileUnlockRange(int fd, uint64_t offset, uint64_t length);
