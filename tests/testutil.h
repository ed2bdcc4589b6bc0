// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers shared by the tests: temporary directories, files, and running the built programs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// AddressSanitizer ends the process itself on a failed allocation, so the free store's failure
// handler can only be tested without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// A fresh directory under the system's temporary folder (or under `base` when given), removed
// with everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The parts one after the other, each appended. ("text" + std::string inserts at the front,
// which GCC 12 at -O3 takes for an overlapping copy: a -Wrestrict warning where no fault is.)
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string s;
  ((s += parts), ...);
  return s;
}

// Writes `bytes` to `path` exactly (no newline translation), creating parent folders.
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Turns every "\n" into "\r\n": what a text-mode writer puts on disk.
std::string Crlf(const std::string& text);
// A copy of a fixture from tests/data.
std::string DataPath(const std::string& name);

// Makes a Unix socket at `path` (bound, then closed, so that only its name stays). False when it
// cannot be made.
bool MakeSocket(const std::string& path);

// Opens the FIFO at `path` for writing once a reader has it open; -1 when none comes within a
// minute.
int OpenFifoWriter(const std::string& path);

// Writes `text` into the FIFO at `path` once a reader has it open, then closes it, so that the
// reader sees the end. False when no reader came or the write failed.
bool FeedFifo(const std::string& path, const std::string& text);

struct RunResult {
  int exitCode = -1;  // the exit status, or 128 + signal when killed by a signal
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs `program` with `args` in folder `cwd`, with `env` ("NAME=value") added to the test's
// own environment (TZ=UTC and HALBO_TEST_* are not set unless given). A `fileSizeLimit` other
// than 0 is the program's limit on the size of the files it writes (RLIMIT_FSIZE).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env = {},
                     uint64_t fileSizeLimit = 0);

// RunProgram of a program that may stop itself (SIGSTOP, Halbo's pause seam): each time it
// stops, `onStop` is called while it stands still, and it goes on when that returns true or is
// killed (SIGKILL) when it returns false.
RunResult RunProgramPaused(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd, const std::vector<std::string>& env,
                           const std::function<bool()>& onStop);

// RunProgram under the user and group ids `uid` and `gid`, without supplementary groups (only a
// test running as root can do this). The program and `cwd` are reached as that user, as they
// would be on a real system: see OtherUserDir.
RunResult RunProgramAs(unsigned uid, unsigned gid, const std::string& program,
                       const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env = {});

// Why this test cannot give files to the user `uid`:`gid` and run programs as that user, or ""
// when it can. It needs root, and ids that this root can use (a user namespace may map none).
std::string WhyNotAsUser(unsigned uid, unsigned gid);

// A fresh folder that the user `uid`:`gid` can reach and run programs from, for copies of the
// programs it runs and the files it works on. The build tree and the temporary folder may lie
// under a folder only their owner can enter (a clone in a "mktemp -d" folder, or in /root); the
// first of the temporary folder, /tmp, /var/tmp and /dev/shm that the user can reach is taken.
class OtherUserDir {
 public:
  OtherUserDir(unsigned uid, unsigned gid);
  // "" when the folder is ready, else why no such folder could be made here.
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return dir_->path(); }
  // A copy of `program` in the folder, that the user can read and run; "" when it cannot be made
  // (problem() says why).
  std::string Copy(const std::string& program);

 private:
  unsigned uid_, gid_;
  std::string problem_;
  std::unique_ptr<TempDir> dir_;
};

// Holds a record lock on `path` (exclusive: a write lock, else a read lock; `len` 0: to the end)
// in a child process, as another program would, until the object goes away.
class LockHolder {
 public:
  LockHolder(const std::string& path, bool exclusive, int64_t start = 0, int64_t len = 0);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }  // the child has the lock

 private:
  int pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// The log file's lines with the 15-character stamp replaced by "<stamp>"; lines are split at
// LF, the line end of a new log, so that a CR before it stays in the line and shows.
std::vector<std::string> LogLines(const std::string& logBytes);
