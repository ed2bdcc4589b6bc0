// Binary files with DOS-style sharing modes, byte-range locks and whole-buffer reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum class FileAccess { Read, Write, ReadWrite };

// Sharing modes are whole-file fcntl locks: deny-write is a shared lock, deny-read-and-write an
// exclusive one. A lock held by another process makes the open fail with FileError::Locked.
enum class FileShare { DenyNone, DenyWrite, DenyReadWrite };

enum class FileCreate {
  Existing,     // the file must exist
  Exclusive,    // the file must not exist under its exact name (O_CREAT|O_EXCL)
  IfMissing,    // opened when it exists, else created
  Truncate,     // created or truncated
};

enum class FileError { None, Locked, NotFound, Exists, IsDirectory, Other };

// Opens a file; returns a descriptor, or -1 with the cause in *error (if given). The null device
// opens as a handle that reads nothing and swallows writes. New files get `perms` (before umask).
int FileOpen(std::string_view path, FileAccess access, FileShare share, FileCreate create,
             unsigned perms = 0666, FileError* error = nullptr);

// Closes a descriptor from FileOpen. Returns false if the close failed.
bool FileClose(int fd);

// Reads up to n bytes at `offset`; *got receives the count (short only at the end of the file).
// Returns false on a read error.
bool FileReadAt(int fd, uint64_t offset, void* buf, size_t n, size_t* got);

// Writes all n bytes at `offset`. Returns false on an error or a short write.
bool FileWriteAt(int fd, uint64_t offset, const void* buf, size_t n);

// The file's length in *size. Returns false on failure.
bool FileLength(int fd, uint64_t* size);

// Cuts or extends the file to `size` bytes. Returns false on failure.
bool FileResize(int fd, uint64_t size);

enum class LockResult { Ok, Busy, Error };

// Takes (without waiting) a byte-range lock: exclusive needs a descriptor open for writing,
// shared one open for reading. Busy when another process holds a conflicting lock.
LockResult FileLockRange(int fd, uint64_t offset, uint64_t length, bool exclusive);

// Releases a byte-range lock taken with FileLockRange.
bool FileUnlockRange(int fd, uint64_t offset, uint64_t length);
