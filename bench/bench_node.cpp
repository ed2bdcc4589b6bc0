// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench_node.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "halbo/run.h"
#include "msgapi/msgapi.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? true : Fail(error, "cannot write " + path);
}

void Put(byte* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// About 1.4 KB as echomail carries it: the text, tear and origin line, SEEN-BY lines of the
// nodes it has passed and a PATH. None of the bench's links is in the SEEN-BY, so each of them
// receives every message.
std::string Body(long i) {
  std::string text;
  for (int line = 0; line < 15; ++line) {
    text += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
            ", some words to make it look like a real one.\r";
  }
  text += "Regards from the bench\r";
  text += "--- Bench\r * Origin: Somewhere far away (2:5030/1)\r";
  for (int line = 0; line < 4; ++line) {
    text += "SEEN-BY:";
    for (int n = 0; n < 12; ++n) {
      text += ' ';
      text += std::to_string(5000 + line);
      text += '/';
      text += std::to_string(n + 1);
    }
    text += "\r";
  }
  text += "\x01PATH: 5030/1 5000/1\r";
  return text;
}

bool FillInProcess(const std::string& path, word type, long count) {
  _minf minf = {};
  minf.def_zone = 2;
  MsgOpenApi(&minf);
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
  if (area == nullptr) return false;
  Clock::time_point start = Clock::now(), mark = start;
  char msgid[64];
  for (long i = 0; i < count; ++i) {
    if (i % 1000 == 0) mark = Clock::now();
    XMSG x = {};
    Put(x.from, sizeof x.from, "Bench Writer");
    Put(x.to, sizeof x.to, "All");
    Put(x.subj, sizeof x.subj, "Message " + std::to_string(i));
    x.orig = NETADDR{2, 5030, 1, 0};
    x.dest = NETADDR{2, 5020, 1, 0};
    x.date_written = MsgStamp{static_cast<word>((46 << 9) | (12 << 5) | 20), 0};
    x.date_arrived = x.date_written;
    Put(x.__ftsc_date, sizeof x.__ftsc_date, "20 Dec 26  00:00:00");
    std::string text = Body(i);
    std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:5030/1 %08lx\x01TZUTC: 0100",
                  static_cast<unsigned long>(0x6a000000L + i));
    std::string ctrl = msgid;
    HMSG h = MsgOpenMsg(area, MOPEN_CREATE, 0);
    dword tlen = static_cast<dword>(text.size() + 1), clen = static_cast<dword>(ctrl.size() + 1);
    if (h == nullptr || MsgWriteMsg(h, 0, &x, reinterpret_cast<byte*>(text.data()), tlen, tlen,
                                    clen, reinterpret_cast<byte*>(ctrl.data())) != 0) {
      return false;
    }
    if (MsgCloseMsg(h) != 0) return false;
    // The first and the last thousand show whether appending grows with the base.
    if ((i + 1) % 1000 == 0 && (i + 1 == 1000 || i + 1 == count)) {
      std::printf("  appending messages %ld to %ld: %.1f us each\n", i - 998, i + 1,
                  Seconds(mark, Clock::now()) * 1e6 / 1000);
    }
  }
  std::printf("  %ld messages appended in %.2f s\n", count, Seconds(start, Clock::now()));
  if (MsgCloseArea(area) != 0) return false;
  return MsgCloseApi() == 0;
}

int Reap(pid_t pid, struct rusage* ru) {
  int status = 0;
  while (wait4(pid, &status, 0, ru) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The child's side of a run: in the node, on its own clock, console thrown away.
void EnterNode(const BenchNode& node) {
  // On its own clock Halbo does not spend the end-of-run second that waits for the packet-name
  // clock, which would otherwise swamp the run.
  std::string clock = std::to_string(std::time(nullptr));
  if (chdir(node.node.c_str()) != 0 || setenv("HALBO_TEST_CLOCK", clock.c_str(), 1) != 0 ||
      !std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
    _exit(126);
  }
}

int g_countsPipe = -1;

// Runs after Halbo's own shutdown handler (atexit handlers run in reverse order).
void SendCounts() {
  SysCounts counts[2] = {SysCallCounts(SysGroup::Base), SysCallCounts(SysGroup::Packets)};
  const char* from = reinterpret_cast<const char*>(counts);
  size_t left = sizeof counts;
  while (left > 0) {
    ssize_t n = write(g_countsPipe, from, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    from += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

bool MakeNode(const std::string& root, const Scenario& s, BenchNode* node, std::string* error) {
  node->node = root + "/node";
  node->pristine = root + "/pristine";
  node->packets = node->node + "/out.SQ";
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!fs::create_directories(node->packets, ec) || !fs::create_directories(node->pristine, ec)) {
    return Fail(error, "cannot create the folders under " + root);
  }
  if (!WriteText(node->node + "/halbo.cfg", "LogFile halbo.log\nSquishCfg squish.cfg\n", error)) {
    return false;
  }
  return WriteAreaConfig(*node, s, s.links, error);
}

bool WriteAreaConfig(const BenchNode& node, const Scenario& s, int links, std::string* error) {
  std::string cfg = "Address 2:5020/1\nOutbound out\n;Halbo\nEchoArea BENCH ";
  cfg += s.squish ? "area -$" : "area\\";
  for (int i = 0; i < links; ++i) {
    cfg += i == 0 ? " 2:5020/" : " ";
    cfg += std::to_string(i + 2);
  }
  cfg += "\n";
  return WriteText(node.node + "/squish.cfg", cfg, error);
}

bool FillArea(const BenchNode& node, const Scenario& s, std::string* error) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return Fail(error, "cannot fork");
  if (pid == 0) {
    bool ok = FillInProcess(node.pristine + (s.squish ? "/area" : "/area/"),
                            s.squish ? MSGTYPE_SQUISH : MSGTYPE_SDM, s.messages);
    if (!ok) std::fprintf(stderr, "cannot fill the area (error %u)\n", unsigned{msgapierr});
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  struct rusage ru = {};
  int status = Reap(pid, &ru);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(error, "filling the area failed (" + DescribeStatus(status) + ")");
  }
  return true;
}

bool EmptyFolder(const std::string& folder, std::string* error) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (!fs::remove(e.path(), ec)) return Fail(error, "cannot remove " + e.path().string());
  }
  return ec ? Fail(error, "cannot read " + folder) : true;
}

bool ResetNode(const BenchNode& node, std::string* error) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(node.pristine, ec)) {
    fs::path target = fs::path(node.node) / e.path().filename();
    fs::remove_all(target, ec);
    fs::copy(e.path(), target, fs::copy_options::recursive, ec);
    if (ec) return Fail(error, "cannot copy " + e.path().string() + ": " + ec.message());
  }
  if (ec) return Fail(error, "cannot read " + node.pristine);
  fs::remove(node.node + "/halbo.log", ec);
  return EmptyFolder(node.packets, error);
}

std::string DescribeStatus(int status) {
  if (status < 0) return "not reaped";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool RunHalbo(const BenchNode& node, TimedRun* run, std::string* error) {
  std::fflush(stdout);
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return Fail(error, "cannot fork");
  if (pid == 0) {
    EnterNode(node);
    execl(HALBO_BIN, HALBO_BIN, "-chalbo.cfg", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct rusage ru = {};
  run->status = Reap(pid, &ru);
  run->seconds = Seconds(start, Clock::now());
  run->maxRssKb = ru.ru_maxrss;
  return run->status >= 0 ? true : Fail(error, "cannot reap halbo");
}

bool CountHalbo(const BenchNode& node, CountedRun* run, std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) return Fail(error, "cannot make a pipe");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return Fail(error, "cannot fork");
  if (pid == 0) {
    close(fds[0]);
    g_countsPipe = fds[1];
    EnterNode(node);
    ResetSysCallCounts();
    std::atexit(SendCounts);
    char name[] = "halbo";
    char arg[] = "-chalbo.cfg";
    char* argv[] = {name, arg, nullptr};
    _exit(HalboMain(2, argv));  // not reached: Halbo ends the process itself
  }
  close(fds[1]);
  SysCounts counts[2];
  char* into = reinterpret_cast<char*>(counts);
  size_t got = 0;
  while (got < sizeof counts) {
    ssize_t n = read(fds[0], into + got, sizeof counts - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  struct rusage ru = {};
  run->status = Reap(pid, &ru);
  if (got != sizeof counts) {
    return Fail(error, "no counts from the counted run (" + DescribeStatus(run->status) + ")");
  }
  run->base = counts[0];
  run->packets = counts[1];
  return true;
}

double WriteFloor(const std::string& folder, const std::vector<PacketFile>& files,
                  std::string* error) {
  constexpr size_t kChunk = 1 << 20;
  static std::vector<char> chunk;
  if (chunk.empty()) {
    // Packet-like bytes; their values mean nothing to the file system.
    chunk.resize(kChunk);
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(' ' + i % 90);
  }
  Clock::time_point start = Clock::now();
  for (const PacketFile& f : files) {
    std::string path = folder + "/" + f.name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      Fail(error, "cannot create " + path + ": " + std::strerror(errno));
      return -1;
    }
    for (uint64_t left = f.size; left > 0;) {
      size_t part = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
      ssize_t n = write(fd, chunk.data(), part);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail(error, "cannot write " + path + ": " + std::strerror(errno));
        close(fd);
        return -1;
      }
      left -= static_cast<uint64_t>(n);
    }
    if (fdatasync(fd) != 0 || close(fd) != 0) {
      Fail(error, "cannot sync " + path + ": " + std::strerror(errno));
      return -1;
    }
  }
  return Seconds(start, Clock::now());
}

double ReplaceFloor(const std::string& areaDir, std::string* error) {
  std::vector<std::pair<std::string, uint64_t>> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(areaDir, ec)) {
    if (e.path().extension() == ".msg") files.emplace_back(e.path().string(), e.file_size(ec));
  }
  std::sort(files.begin(), files.end());
  std::vector<char> bytes(64 * 1024, 'x');
  Clock::time_point start = Clock::now();
  for (const auto& [path, size] : files) {
    std::string temp = path.substr(0, path.size() - 4) + ".$$$";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || size > bytes.size() ||
        write(fd, bytes.data(), static_cast<size_t>(size)) != static_cast<ssize_t>(size) ||
        close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
      Fail(error, "cannot replace " + path + ": " + std::strerror(errno));
      return -1;
    }
  }
  int dir = open(areaDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || syncfs(dir) != 0) {
    Fail(error, "cannot sync " + areaDir);
    return -1;
  }
  close(dir);
  return Seconds(start, Clock::now());
}
