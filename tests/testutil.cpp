// SPDX-License-Identifier: GPL-2.0-or-later
#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable; Run() reads it to build the child's
// environment.
extern char** environ;

// mkdtemp() replaces the X's in place, so it needs a writable, terminated copy of the template. If
// it fails, path_ keeps the template itself, and a caller that cares has to check that the folder
// exists, as OtherUserDir does.
TempDir::TempDir(const std::string& base) {
  std::filesystem::path folder =
      base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
  std::string tmpl = (folder / "halbo-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  path_ = made != nullptr ? made : tmpl;
}

// All calls take an error_code, so that a failed cleanup does not throw out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that permission tests do not leave litter.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are added when a folder is visited, before the iterator's next step enters it.
    // Symbolic links are left out because the change would go through to their target, which may
    // lie outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The loop visits the entries below path_ but not path_ itself.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, CRs included.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, the same as an empty file; FileExists()
// tells the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat() does not follow links, so a symbolic link counts as existing even when its target is
// gone.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Puts a CR before every LF without looking at what precedes it, so the input should have bare
// LFs: "a\r\n" would become "a\r\r\n".
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::string DataPath(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/" + name;
}

// Leaves a socket file at `path` with nobody listening: closing the descriptor does not remove the
// name. The path has to fit into sun_path with its terminator, and bind() fails if the name exists
// already.
bool MakeSocket(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  bool made = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return made;
}

// A non-blocking open for writing fails with ENXIO as long as no reader has the FIFO open, so it
// is retried every 5 ms for up to 60 seconds; a plain open would hang if the reader never came.
// Other errors return -1 at once. The descriptor returned is still non-blocking.
int OpenFifoWriter(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() > deadline) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool FeedFifo(const std::string& path, const std::string& text) {
  int fd = OpenFifoWriter(path);
  if (fd < 0) return false;
  // The reader is there: the writes may wait for room. A reader that goes away early gives
  // EPIPE here, not a signal that ends the test.
  sigset_t pipe, saved;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &saved);
  int flags = fcntl(fd, F_GETFL);
  bool ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  // One write may take just a part of the text, so the loop goes on from `done`.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  close(fd);
  const timespec now = {0, 0};
  // A SIGPIPE raised by the writes is still pending here. It is taken without waiting before the
  // old mask comes back, as unblocking it first would deliver it and end the test.
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

namespace {

struct Identity {
  uid_t uid;
  gid_t gid;
};

// Starts the program in a child with output going to files, waits for it and collects the result.
// A null `as` keeps the current user, and a `fileSizeLimit` of 0 sets no limit. With `onStop`, the
// parent also reacts each time the child stops.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::vector<std::string>& env, const Identity* as,
              uint64_t fileSizeLimit, const std::function<bool()>* onStop = nullptr) {
  RunResult result;
  TempDir io;
  std::string outPath = io / "stdout", errPath = io / "stderr";

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // A variable given in `env` takes the place of the inherited one of the same name. Inherited
    // HALBO_TEST_ variables are dropped, so the program sees them only when the test passes them
    // itself.
    for (const auto& add : env) replaced |= add.substr(0, add.find('=')) == name;
    if (!replaced && name.rfind("HALBO_TEST_", 0) != 0) envStrings.push_back(entry);
  }
  for (const auto& add : env) envStrings.push_back(add);

  const std::string asText =
      as != nullptr ? std::to_string(as->uid) + ":" + std::to_string(as->gid) : "";
  pid_t pid = fork();
  if (pid == 0) {
    // The output files are opened before a change of user: they stay in the test's own folder.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    // A program that reads its standard input gets end of file instead of waiting for a terminal.
    dup2(in, 0);
    // What the child cannot do goes to its standard error, so that a failed start does not pass
    // for an exit code of the program.
    auto fail = [](int code, const char* what, const char* name) {
      // Saved first, since dprintf() may change errno before the message is made.
      const int error = errno;
      dprintf(2, "test harness: cannot %s%s: %s\n", what, name, std::strerror(error));
      // _exit() skips the exit handlers and buffered output that the child has copied from the
      // test program.
      _exit(code);
    };
    // The limit survives execve() and holds for the two output files as well.
    if (fileSizeLimit != 0) {
      struct rlimit limit = {fileSizeLimit, fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(126, "limit the size of files", "");
    }
    // The user is changed last: once setuid() has given up root, the groups could no longer be
    // set.
    if (as != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) {
      fail(125, "become user ", asText.c_str());
    }
    // After the change of user: the folder is entered as that user would enter it.
    if (chdir(cwd.c_str()) != 0) fail(126, "enter ", cwd.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Returns only on failure, so the next line needs no condition.
    execve(program.c_str(), argv.data(), envp.data());
    fail(127, "run ", program.c_str());
  }
  int status = 0;
  for (;;) {
    // WUNTRACED makes waitpid() report a stopped child too; without `onStop` a stop goes
    // unreported and the wait simply lasts. An interrupted wait is repeated.
    if (waitpid(pid, &status, onStop != nullptr ? WUNTRACED : 0) < 0) continue;
    if (!WIFSTOPPED(status)) break;
    // A false answer kills the child; the loop then goes round once more to collect it, and the
    // exit code becomes 128 + 9 = 137.
    kill(pid, (*onStop)() ? SIGCONT : SIGKILL);
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// Runs `check` in a child process under `uid`:`gid`: 0 when it holds, 1 when not, 2 when the
// child cannot become that user.
int AsUser(unsigned uid, unsigned gid, const std::function<bool()>& check) {
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid)) != 0 ||
        setuid(static_cast<uid_t>(uid)) != 0) {
      _exit(2);
    }
    // The child works on a copy of memory, so whatever `check` stores is lost to the caller; the
    // exit code is the sole answer.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

std::string Ids(unsigned uid, unsigned gid) {
  return std::to_string(uid) + ":" + std::to_string(gid);
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env,
                     uint64_t fileSizeLimit) {
  return Run(program, args, cwd, env, nullptr, fileSizeLimit);
}

// The program has to stop itself, with SIGSTOP for instance. `onStop` then runs in the test while
// the program stands still, and returns true to let it continue or false to kill it.
RunResult RunProgramPaused(const std::string& program, const std::vector<std::string>& args,
                           const std::string& cwd, const std::vector<std::string>& env,
                           const std::function<bool()>& onStop) {
  return Run(program, args, cwd, env, nullptr, 0, &onStop);
}

RunResult RunProgramAs(unsigned uid, unsigned gid, const std::string& program,
                       const std::vector<std::string>& args, const std::string& cwd,
                       const std::vector<std::string>& env) {
  const Identity as = {static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  return Run(program, args, cwd, env, &as, 0);
}

// An empty result means that RunProgramAs() can work for this user; otherwise it is the reason,
// fit for a skip message. Being root is not enough inside a user namespace that does not map the
// ids, so giving away a file and changing user are both tried.
std::string WhyNotAsUser(unsigned uid, unsigned gid) {
  if (geteuid() != 0) return "not run as root: only root can act for user " + Ids(uid, gid);
  TempDir probe;
  WriteFile(probe / "probe", "");
  if (chown((probe / "probe").c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return "root here cannot give a file to " + Ids(uid, gid) + " (" + std::strerror(errno) +
           "): a user namespace without these ids?";
  }
  if (AsUser(uid, gid, [] { return true; }) != 0) {
    return "root here cannot become user " + Ids(uid, gid) + ": a user namespace without it?";
  }
  return "";
}

// Takes the first base folder in which the other user can run a script. If there is none, problem_
// lists the folders tried, and Copy() returns an empty string from then on.
OtherUserDir::OtherUserDir(unsigned uid, unsigned gid) : uid_(uid), gid_(gid) {
  std::vector<std::string> bases;
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (!ec) bases.push_back(temp.string());
  for (const char* base : {"/tmp", "/var/tmp", "/dev/shm"}) {
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  }
  std::string tried;
  for (const auto& base : bases) {
    if (!std::filesystem::is_directory(base, ec)) continue;
    tried += " " + base;
    auto dir = std::make_unique<TempDir>(base);
    if (!std::filesystem::is_directory(dir->path(), ec)) continue;
    // A script that the user can read and run: every folder above is searchable by that user
    // and the file system lets programs run.
    const std::string probe = *dir / "probe";
    WriteFile(probe, "#!/bin/sh\n");
    // mkdtemp() makes the folder accessible to its owner alone, so it must be opened before the
    // other user can reach the probe.
    if (chmod(dir->path().c_str(), 0755) != 0 || chmod(probe.c_str(), 0755) != 0) continue;
    bool usable = AsUser(uid, gid, [&] { return access(probe.c_str(), R_OK | X_OK) == 0; }) == 0;
    unlink(probe.c_str());
    if (usable) {
      // Moving the folder into dir_ keeps it; a rejected one is removed at the end of its round.
      dir_ = std::move(dir);
      return;
    }
  }
  problem_ = "user " + Ids(uid, gid) + " cannot run programs from a folder in any of:" + tried;
  dir_ = std::make_unique<TempDir>();  // an empty path() would name the current folder
}

// Returns the path of the copy, or an empty string on failure. A failure also sets problem_, so
// later calls give up at once. The copy keeps the file name alone, so a second program of the same
// name replaces the first.
std::string OtherUserDir::Copy(const std::string& program) {
  if (!problem_.empty()) return "";
  const std::string copy = *dir_ / std::filesystem::path(program).filename().string();
  std::error_code ec;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                             ec);
  // Readable as well: a program its user cannot read cannot be traced, which the leak checker of
  // the sanitizer builds needs.
  if (ec || chmod(copy.c_str(), 0755) != 0 ||
      AsUser(uid_, gid_, [&] { return access(copy.c_str(), R_OK | X_OK) == 0; }) != 0) {
    problem_ = "cannot copy " + program + " to " + copy + " for user " + Ids(uid_, gid_) +
               (ec ? ": " + ec.message() : "");
    return "";
  }
  return copy;
}

// Splits a log into lines and replaces the first 17 characters of each stamped line with a fixed
// mark, so that comparisons do not depend on the time of the run. A final LF adds no empty line:
// "a\nb\n" gives two lines.
std::vector<std::string> LogLines(const std::string& logBytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < logBytes.size()) {
    size_t end = logBytes.find('\n', start);
    std::string line =
        logBytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() >= 17 && line.compare(0, 2, "  ") == 0) {
      line = "  <stamp>" + line.substr(17);
    }
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

namespace {

// A pipe whose ends no started program inherits; pipe and then FD_CLOEXEC, since not every host
// has pipe2 (macOS has not), set before the caller starts anything.
bool CloseOnExecPipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0) {
    return true;
  }
  close(fds[0]);
  close(fds[1]);
  return false;
}

}  // namespace

// The lock is taken in a child because fcntl() locks belong to a process and would not conflict
// with the test's own accesses. The child reports through `ready` and holds on until `done` is
// closed. A `len` of 0 locks up to the end of the file, however far it grows.
LockHolder::LockHolder(const std::string& path, bool exclusive, int64_t start, int64_t len) {
  int ready[2], done[2];
  // Not inherited by the programs that the test starts meanwhile: a program holding the write end
  // would keep the holder from ever seeing that it is to let go.
  if (!CloseOnExecPipe(ready)) return;
  if (!CloseOnExecPipe(done)) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // Were the child to keep its copy of the write end, its own read() below would never see end
    // of file.
    close(done[1]);
    // A write lock needs a descriptor open for writing, a read lock one open for reading.
    int fd = open(path.c_str(), exclusive ? O_RDWR : O_RDONLY);
    struct flock fl = {};
    fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    // F_SETLK does not wait: a conflicting lock gives 'n' at once, and held_ becomes false.
    char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Held until the parent closes its end.
    char c;
    while (read(done[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // With the parent's copy closed, the read() below ends even if the child dies before it reports.
  close(ready[1]);
  close(done[0]);
  char ok = 'n';
  held_ = pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
  pid_ = pid;
  release_ = done[1];
}

LockHolder::~LockHolder() {
  // The close has to come before the wait, since the child exits only on end of file. Once
  // waitpid() returns, the child is gone and its lock with it.
  if (release_ >= 0) close(release_);
  if (pid_ > 0) {
    int status;
    waitpid(pid_, &status, 0);
  }
}
