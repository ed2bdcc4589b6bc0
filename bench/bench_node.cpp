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
#include <filesystem>
#include <fstream>
#include <iterator>

#include "halbo/run.h"
#include "msgapi/format.h"
#include "msgapi/msgapi.h"
#include "platform/asyncio.h"
#include "platform/dir.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Hands back false so that a caller can store the reason and leave in one statement, as in `return
// Fail(error, ...)`.
bool Fail(std::string* error, const std::string& what) {
  *error = what;
  return false;
}

// Replaces the whole file. The stream is tested after close() because buffered text may reach the
// disk only then: a full disk can show up as late as that, and testing before the close would miss
// it.
bool WriteText(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? true : Fail(error, "cannot write " + path);
}

// Fills a fixed-size message field: the rest is zeroed and the text is cut at size - 1 bytes, so
// the field ends with a NUL however long the text is. `size` must be at least 1, or size - 1 wraps
// round.
void Put(byte* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// About 1.4 KB as echomail carries it: the text, tear and origin line, SEEN-BY lines of the
// nodes it has passed and a PATH. None of the bench's links is in the SEEN-BY, so each of them
// receives every message.
std::string Body(long i) {
  // `i` goes into each of the 15 text lines, so two messages with different numbers differ in
  // their text as well as in their MSGID.
  std::string text;
  for (int line = 0; line < 15; ++line) {
    text += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
            ", some words to make it look like a real one.\r";
  }
  text += "Regards from the bench\r";
  text += "--- Bench\r * Origin: Somewhere far away (2:5030/1)\r";
  for (int line = 0; line < 4; ++line) {
    text += "SEEN-BY:";
    // Four lines of twelve nodes each, 5000/1 to 5003/12. The links of the bench are in net 5020,
    // which is what keeps them out of this list; a line added for net 5020 would change who is due
    // a copy.
    for (int n = 0; n < 12; ++n) {
      text += ' ';
      text += std::to_string(5000 + line);
      text += '/';
      text += std::to_string(n + 1);
    }
    text += "\r";
  }
  // The hex escape takes in every hex digit that follows it, so it ends here because P is not one.
  // A kludge whose name began with A to F would need the literal split after \x01.
  text += "\x01PATH: 5030/1 5000/1\r";
  return text;
}

// Appends message `i` of the bench to an open area.
bool WriteMessage(HAREA area, long i) {
  // Zeroed first, so the fields that are not set below go to the layer as zero and not as stack
  // leftovers.
  XMSG x = {};
  Put(x.from, sizeof x.from, "Bench Writer");
  Put(x.to, sizeof x.to, "All");
  Put(x.subj, sizeof x.subj, "Message " + std::to_string(i));
  x.orig = NETADDR{2, 5030, 1, 0};
  x.dest = NETADDR{2, 5020, 1, 0};
  // A packed DOS date: years since 1980 from bit 9, the month from bit 5, the day below. 46, 12
  // and 20 give 20 December 2026, the same day as the text in __ftsc_date below; change both
  // together.
  x.date_written = MsgStamp{static_cast<word>((46 << 9) | (12 << 5) | 20), 0};
  x.date_arrived = x.date_written;
  Put(x.__ftsc_date, sizeof x.__ftsc_date, "20 Dec 26  00:00:00");
  std::string text = Body(i);
  char msgid[64];
  // The serial is a fixed base plus `i`: message 0 gets 6a000000 and message 255 gets 6a0000ff.
  // Callers must therefore pass a different `i` for each message that is to have its own MSGID.
  std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:5030/1 %08lx\x01TZUTC: 0100",
                static_cast<unsigned long>(0x6a000000L + i));
  std::string ctrl = msgid;
  HMSG h = MsgOpenMsg(area, MOPEN_CREATE, 0);
  // Both lengths count the closing NUL, which std::string keeps behind its text, so the layer is
  // given one byte more than size() and may read it. The whole text goes in one call, hence `tlen`
  // both as the part and as the total.
  dword tlen = static_cast<dword>(text.size() + 1), clen = static_cast<dword>(ctrl.size() + 1);
  if (h == nullptr || MsgWriteMsg(h, 0, &x, reinterpret_cast<byte*>(text.data()), tlen, tlen, clen,
                                  reinterpret_cast<byte*>(ctrl.data())) != 0) {
    return false;
  }
  return MsgCloseMsg(h) == 0;
}

// Opens the message API and then the area, with zone 2 as default to match the addresses of the
// bench. Returns null when the area cannot be opened; CloseBenchArea undoes both steps. Both
// callers run it inside InChild, so the layer's process-wide state ends with the child.
HAREA OpenBenchArea(const std::string& path, word mode, word type) {
  _minf minf = {};
  minf.def_zone = 2;
  MsgOpenApi(&minf);
  return MsgOpenArea(path.c_str(), mode, type);
}

// The API is closed even when closing the area failed: its call stands first in the &&, so a false
// `ok` cannot skip it.
bool CloseBenchArea(HAREA area) {
  bool ok = MsgCloseArea(area) == 0;
  return MsgCloseApi() == 0 && ok;
}

// Creates the area if it is not there and appends messages 0 to count - 1, printing how long that
// took. The total printed at the end leaves out the closing of the area.
bool FillInProcess(const std::string& path, word type, long count) {
  HAREA area = OpenBenchArea(path, MSGAREA_CRIFNEC, type);
  if (area == nullptr) return false;
  Clock::time_point start = Clock::now(), mark = start;
  for (long i = 0; i < count; ++i) {
    // Restarts the lap at each thousand, so the figure below covers its own 1000 messages alone.
    // At i = 999 it reports messages 1 to 1000, since i - 998 is 1.
    if (i % 1000 == 0) mark = Clock::now();
    if (!WriteMessage(area, i)) return false;
    // The first and the last thousand show whether appending grows with the base.
    if ((i + 1) % 1000 == 0 && (i + 1 == 1000 || i + 1 == count)) {
      std::printf("  appending messages %ld to %ld: %.1f us each\n", i - 998, i + 1,
                  Seconds(mark, Clock::now()) * 1e6 / 1000);
    }
  }
  std::printf("  %ld messages appended in %.2f s\n", count, Seconds(start, Clock::now()));
  return CloseBenchArea(area);
}

// Reads the layer's error at the moment of the call, so it has to come before a further layer call
// that might change it.
std::string LayerError(const std::string& what) {
  return what + " (error " + std::to_string(unsigned{msgapierr}) + ")";
}

// Waits for this one child and returns its raw wait status, or -1 if it could not be reaped. wait4
// also fills `ru` with the resources of that child alone, where RUSAGE_CHILDREN would add up all
// children so far. A wait broken off by a signal is taken up again.
int Reap(pid_t pid, struct rusage* ru) {
  int status = 0;
  while (wait4(pid, &status, 0, ru) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// The child's side of a run: in the node, on the host's clock as on a node, console thrown
// away. The whole run is timed, its end included, as a sysop waits for it.
void EnterNode(const BenchNode& node) {
  // Runs between fork and the program proper. The chdir is what lets the program find its
  // configuration by a bare file name. A failure ends the child with 126, which the parent sees as
  // "exit 126"; _exit is used so that the exit handlers inherited from the bench do not run here.
  if (chdir(node.node.c_str()) != 0 || unsetenv("HALBO_TEST_CLOCK") != 0 ||
      !std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
    _exit(126);
  }
}

// The write end of the pipe for SendCounts. An atexit handler takes no argument, so the descriptor
// travels through this global; CountHalbo sets it in the child, and in the bench itself it stays
// -1.
int g_countsPipe = -1;

// Runs after Halbo's own shutdown handler (atexit handlers run in reverse order).
void SendCounts() {
  // The order, base before packets, is the one in which CountHalbo takes the array apart. The
  // structs can cross the pipe as raw bytes because the reader is the same program, forked and not
  // replaced by another.
  SysCounts counts[2] = {SysCallCounts(SysGroup::Base), SysCallCounts(SysGroup::Packets)};
  const char* from = reinterpret_cast<const char*>(counts);
  size_t left = sizeof counts;
  while (left > 0) {
    ssize_t n = write(g_countsPipe, from, left);
    if (n < 0 && errno == EINTR) continue;
    // Gives up without a message, as the console is gone by now. The parent notices by receiving
    // fewer bytes than the two structs hold.
    if (n <= 0) return;
    from += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

// Link numbers start at 2 because 2:5020/1 is the node itself. Three links give 2:5020/2.0,
// 2:5020/3.0 and 2:5020/4.0, and the point, if the scenario has one, comes last.
std::vector<std::string> LinkNames(const Scenario& s) {
  std::vector<std::string> names;
  for (int i = 0; i < s.links; ++i) names.push_back("2:5020/" + std::to_string(i + 2) + ".0");
  if (s.point) names.push_back("2:5020/99.1");
  return names;
}

// Runs `work` in a forked copy of the bench and brings back success and the `size` bytes at `out`.
// Anything else the work changes in memory is lost with the child. The bytes are copied raw, so
// `out` must be a plain value without pointers, strings or vectors. On failure `out` in the parent
// is left as it was. Callers with no result pass a single dummy byte.
bool InChild(const std::function<bool(std::string*)>& work, void* out, size_t size,
             std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) return Fail(error, "cannot make a pipe");
  // Text still in the buffer would be inherited by the child and printed a second time by its own
  // flush.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return Fail(error, "cannot fork");
  }
  if (pid == 0) {
    close(fds[0]);
    std::string why;
    bool ok = work(&why);
    // One byte tells which follows: the result, or the reason it failed.
    std::string message =
        ok ? std::string("k") + std::string(static_cast<const char*>(out), size) : "e" + why;
    // `out` is read here at the address the work wrote to, in the child's own copy of memory. A
    // pipe may take less than is offered, hence the loop.
    const char* from = message.data();
    size_t left = message.size();
    while (left > 0) {
      ssize_t n = write(fds[1], from, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      from += n;
      left -= static_cast<size_t>(n);
    }
    // _exit does not flush stdio, so the lines that the work printed would be lost without this.
    std::fflush(stdout);
    // Exit code 0 stands for both: the work succeeded and its whole result went into the pipe.
    _exit(ok && left == 0 ? 0 : 1);
  }
  // The parent's copy of the write end has to go, or the read below would wait for ever: end of
  // file comes when no writer is left.
  close(fds[1]);
  std::string got;
  char buffer[4096];
  // The pipe is drained before the child is reaped. In the other order a result larger than the
  // pipe's buffer would leave the child stuck in write and the parent stuck in wait.
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  struct rusage ru = {};
  int status = Reap(pid, &ru);
  // The reason sent by the child comes before its exit status, which would say no more than "exit
  // 1" in this case.
  if (!got.empty() && got[0] == 'e') return Fail(error, got.substr(1));
  // Taken as success only with exit code 0, the mark 'k' and exactly size + 1 bytes. For a
  // one-byte dummy that is two bytes. A child that crashed halfway fails at least one of these
  // tests.
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.size() != size + 1 ||
      got[0] != 'k') {
    return Fail(error, "a child of the bench ended with " + DescribeStatus(status));
  }
  std::memcpy(out, got.data() + 1, size);
  return true;
}

// Builds the node from nothing: everything under `root` is deleted first. The pristine folder
// stays empty until an area is filled into it, and ResetNode then copies it into the node before a
// run.
bool MakeNode(const std::string& root, const Scenario& s, BenchNode* node, std::string* error) {
  node->node = root + "/node";
  node->pristine = root + "/pristine";
  node->packets = node->node + "/out.sq";
  std::error_code ec;
  fs::remove_all(root, ec);
  // create_directories tells whether it created something, so a folder that already exists counts
  // as a failure here. That works because `root` has just been removed.
  if (!fs::create_directories(node->packets, ec) || !fs::create_directories(node->pristine, ec)) {
    return Fail(error, "cannot create the folders under " + root);
  }
  if (!WriteText(node->node + "/halbo.cfg", "LogFile halbo.log\nSquishCfg squish.cfg\n", error)) {
    return false;
  }
  return WriteAreaConfig(*node, s, s.links, error);
}

// Rewrites squish.cfg for the first `links` links of the scenario, so the same node can be run
// with fewer links and no refilling. Zero links leaves the area without any, and the point is
// dropped too.
bool WriteAreaConfig(const BenchNode& node, const Scenario& s, int links, std::string* error) {
  std::string cfg = "Address 2:5020/1\nOutbound out\n;Halbo\nEchoArea BENCH ";
  cfg += s.squish ? "area -$" : "area\\";
  for (int i = 0; i < links; ++i) {
    cfg += i == 0 ? " 2:5020/" : " ";
    cfg += std::to_string(i + 2);
  }
  if (links > 0 && s.point) cfg += " 2:5020/99.1";
  cfg += "\n";
  return WriteText(node.node + "/squish.cfg", cfg, error);
}

// Fills the pristine copy and not the node, so ResetNode has to run before the node sees the
// messages. The path ends with a slash for an area of .msg files, which is a folder, and without
// one for a Squish area, where it is the base name of the files.
bool FillArea(const BenchNode& node, const Scenario& s, std::string* error) {
  char none = 0;
  return InChild(
      [&](std::string* why) {
        if (FillInProcess(node.pristine + (s.squish ? "/area" : "/area/"),
                          s.squish ? MSGTYPE_SQUISH : MSGTYPE_SDM, s.messages)) {
          return true;
        }
        *why = LayerError("cannot fill the area");
        return false;
      },
      &none, sizeof none, error);
}

namespace {

// Renames `dir`'s 2.msg .. messages+1.msg down by one: the layer numbers new messages from 2.
bool RenumberFolder(const std::string& dir, long messages, std::string* error) {
  // rename replaces an existing target without a word, so a message 1 that is already there would
  // be lost.
  if (fs::exists(dir + "/1.msg")) return Fail(error, dir + " already holds a 1.msg");
  // The order must be upwards: 2 becomes 1, which frees 2 for 3, and so on. Going down, 4 would
  // land on 3 and destroy it. For three messages, 2, 3 and 4 become 1, 2 and 3. A failure halfway
  // leaves the folder partly renumbered.
  for (long n = 2; n <= messages + 1; ++n) {
    std::string from = dir + "/" + std::to_string(n) + ".msg";
    std::string to = dir + "/" + std::to_string(n - 1) + ".msg";
    if (rename(from.c_str(), to.c_str()) != 0) {
      return Fail(error, "cannot rename " + from + ": " + std::strerror(errno));
    }
  }
  return true;
}

// Through the layer, with the API open: `dir` holds `messages` messages from 1, message 1 a real
// one, and no mark.
bool CheckFromOne(const std::string& dir, long messages, std::string* why) {
  HAREA area = MsgOpenArea((dir + "/").c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  if (area == nullptr) {
    *why = LayerError("cannot open " + dir);
    return false;
  }
  // The count and the highest number both equal to `messages` mean that the numbers run from 1
  // without a gap.
  bool ok = area->num_msg == static_cast<dword>(messages) &&
            area->high_msg == static_cast<dword>(messages) && MsgGetHighWater(area) == 0;
  HMSG h = ok ? MsgOpenMsg(area, MOPEN_READ, 1) : nullptr;
  XMSG x = {};
  // Reads the header alone, as both lengths are 0. The name compared is the one WriteMessage puts
  // into each message, so a placeholder in the place of message 1 would be found out. A failed
  // count above arrives here as a null `h`.
  ok = h != nullptr && MsgReadMsg(h, &x, 0, 0, nullptr, 0, nullptr) != static_cast<dword>(-1) &&
       std::strcmp(reinterpret_cast<const char*>(x.from), "Bench Writer") == 0;
  if (h != nullptr && MsgCloseMsg(h) != 0) ok = false;
  if (!ok) {
    *why = "after renumbering, the layer does not see message 1 of " + std::to_string(messages) +
           " in " + dir + " as a real message and no mark";
  }
  return MsgCloseArea(area) == 0 && ok;
}

}  // namespace

// For an area of .msg files that FillArea has filled. The renaming is plain file work and is done
// in the bench itself; the check goes through the message layer and so runs in a child.
bool RenumberFromOne(const BenchNode& node, const Scenario& s, std::string* error) {
  std::string dir = node.pristine + "/area";
  if (!RenumberFolder(dir, s.messages, error)) return false;
  char none = 0;
  return InChild(
      [&](std::string* why) {
        _minf minf = {};
        minf.def_zone = 2;
        MsgOpenApi(&minf);
        bool ok = CheckFromOne(dir, s.messages, why);
        return MsgCloseApi() == 0 && ok;
      },
      &none, sizeof none, error);
}

// For areas of .msg files, and on the node's copy: the next ResetNode takes the message away
// again. FillArea used the numbers 0 to messages - 1, so `messages` itself gives this one a MSGID
// of its own.
bool AddMessage(const BenchNode& node, const Scenario& s, uint32_t* number, std::string* error) {
  return InChild(
      [&](std::string* why) {
        HAREA area = OpenBenchArea(node.node + "/area/", MSGAREA_NORMAL, MSGTYPE_SDM);
        if (area == nullptr || !WriteMessage(area, s.messages)) {
          *why = LayerError("cannot add a message to " + node.node + "/area");
          return false;
        }
        *number = area->high_msg;
        // The number has to be read before this call, which ends the life of the area handle. It
        // is stored in the child's memory, and InChild carries it to the caller's variable.
        return CloseBenchArea(area);
      },
      number, sizeof *number, error);
}

// Removes the entries and keeps the folder. A subfolder that still holds something makes it fail,
// as fs::remove does not descend.
bool EmptyFolder(const std::string& folder, std::string* error) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    if (!fs::remove(e.path(), ec)) return Fail(error, "cannot remove " + e.path().string());
  }
  return ec ? Fail(error, "cannot read " + folder) : true;
}

// Brings the node back to its state before a run. Each top-level entry of the pristine folder
// replaces its namesake in the node; entries without a namesake, such as the configuration files,
// are left alone. The log and the packets are then removed, so a run starts with neither.
bool ResetNode(const BenchNode& node, std::string* error) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(node.pristine, ec)) {
    fs::path target = fs::path(node.node) / e.path().filename();
    fs::remove_all(target, ec);
    fs::copy(e.path(), target, fs::copy_options::recursive, ec);
    if (ec) return Fail(error, "cannot copy " + e.path().string() + ": " + ec.message());
  }
  if (ec) return Fail(error, "cannot read " + node.pristine);
  // `ec` is not looked at afterwards, so a node that has not run yet and has no log is fine.
  fs::remove(node.node + "/halbo.log", ec);
  return EmptyFolder(node.packets, error);
}

// Takes the raw status from Reap and not an exit code; a negative one is Reap's own failure. From
// the runs below, "exit 126" points to the set-up of the child and "exit 127" to an execl that did
// not start the program.
std::string DescribeStatus(int status) {
  if (status < 0) return "not reaped";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// True means that the process was started and reaped, not that it did well: the caller has to look
// at run->status. The time spans fork, set-up, the run and its exit.
bool RunHalbo(const BenchNode& node, TimedRun* run, std::string* error) {
  std::fflush(stdout);
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return Fail(error, "cannot fork");
  if (pid == 0) {
    EnterNode(node);
    // Both the program's path and the configuration's name are resolved after the chdir into the
    // node, so a relative HALBO_BIN would be looked up from there.
    execl(HALBO_BIN, HALBO_BIN, "-chalbo.cfg", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct rusage ru = {};
  run->status = Reap(pid, &ru);
  run->seconds = Seconds(start, Clock::now());
  // Resource figures survive exec, so the memory the bench itself held at the fork can set a lower
  // bound for this peak.
  run->maxRssKb = ru.ru_maxrss;
  return run->status >= 0 ? true : Fail(error, "cannot reap halbo");
}

// Counts system calls instead of measuring time. The program is called as a function in the forked
// child and not through exec, because the counters and the handler that reports them live in this
// process image. As with RunHalbo, the caller has to judge run->status itself.
bool CountHalbo(const BenchNode& node, CountedRun* run, std::string* error, bool hostRings) {
  int fds[2];
  if (pipe(fds) != 0) return Fail(error, "cannot make a pipe");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return Fail(error, "cannot fork");
  if (pid == 0) {
    close(fds[0]);
    g_countsPipe = fds[1];
    EnterNode(node);
    if (!hostRings) {
      // Both ways, so that Halbo's start-up, which reads the seam, cannot turn the rings back on.
      SetHostRings(false);
      if (setenv("HALBO_TEST_NO_RINGS", "1", 1) != 0) _exit(126);
    }
    // After the set-up and directly before the run, so that calls made earlier in the bench or in
    // this child do not show in the counts.
    ResetSysCallCounts();
    // Registered before HalboMain starts: handlers run last-registered first, so this one follows
    // those that the run registers, and the calls made in them are counted too.
    std::atexit(SendCounts);
    char name[] = "halbo";
    char arg[] = "-chalbo.cfg";
    char* argv[] = {name, arg, nullptr};
    _exit(HalboMain(2, argv));  // not reached: Halbo ends the process itself
  }
  // Without this the read below would not see the end of the pipe if the child died before sending
  // its counts.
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
  // Fewer bytes mean that the exit handler did not finish, for example because a signal ended the
  // run. The status goes into the message, since the counts cannot be used.
  if (got != sizeof counts) {
    return Fail(error, "no counts from the counted run (" + DescribeStatus(run->status) + ")");
  }
  run->base = counts[0];
  run->packets = counts[1];
  return true;
}

namespace {

constexpr size_t kChunk = 1 << 20;

// 1 MiB of packet-like bytes, the floor's writes; their values mean nothing to the file system.
const std::vector<char>& FillerChunk() {
  // Built on the first call and shared from then on, so callers get a reference and must not
  // change it.
  static std::vector<char> chunk;
  if (chunk.empty()) {
    chunk.resize(kChunk);
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>(' ' + i % 90);
  }
  return chunk;
}

}  // namespace

// The least time that writing these packets can take: each file is created, written, synced and
// closed in turn, with no other work. Returns the seconds, or -1 with the reason in `error`.
// O_EXCL makes a leftover file of the same name an error, so the folder has to be emptied first.
double WriteFloor(const std::string& folder, const std::vector<PacketFile>& files,
                  std::string* error) {
  // Fetched before the clock starts, so building the chunk is not part of the time.
  const std::vector<char>& chunk = FillerChunk();
  Clock::time_point start = Clock::now();
  for (const PacketFile& f : files) {
    std::string path = folder + "/" + f.name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      Fail(error, "cannot create " + path + ": " + std::strerror(errno));
      return -1;
    }
    for (uint64_t left = f.size; left > 0;) {
      // A file of 2.5 MiB goes out as 1, 1 and 0.5 MiB. An empty file is created and synced
      // without a write.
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
    if (!FileSync(fd) || !FileClose(fd)) {
      Fail(error, "cannot sync " + path + ": " + std::strerror(errno));
      return -1;
    }
  }
  return Seconds(start, Clock::now());
}

namespace {

// The names of the regular files of `dir`, in name order.
bool RegularFiles(const std::string& dir, std::vector<std::string>* names, std::string* error) {
  names->clear();
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) names->push_back(e.path().filename().string());
  }
  if (ec) return Fail(error, "cannot read " + dir + ": " + ec.message());
  std::sort(names->begin(), names->end());
  return true;
}

// Replaces what `bytes` held. Callers hand in the same string for file after file, which lets it
// keep its storage.
bool ReadWhole(const std::string& path, std::string* bytes, std::string* error) {
  bytes->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Through the platform layer, as Halbo writes: where the host has no sync of a whole file system,
// the layer then syncs the file as it is closed, which the floor must pay as Halbo does.
bool WriteAllAt(int fd, const std::string& bytes, uint64_t offset) {
  return FileWriteAt(fd, offset, bytes.data(), bytes.size());
}

// One file of the area and what Halbo's run made of it.
struct Edit {
  std::string name;
  bool before = false, after = false;  // in the pristine area, in Halbo's result
  // True for a file that the run created as well, even an empty one; false for one it removed,
  // where `after` tells the story.
  bool changed = false;
  uint64_t oldSize = 0, newSize = 0, from = 0;
  std::string tail;  // the result's bytes from `from` to its end
};

// Compares the two folders file by file and records what turns the first into the second. It reads
// every file whole, so its callers run it before they start the clock.
bool PlanEdits(const std::string& pristineDir, const std::string& resultDir,
               std::vector<Edit>* edits, std::string* error) {
  std::vector<std::string> before, after, all;
  if (!RegularFiles(pristineDir, &before, error) || !RegularFiles(resultDir, &after, error)) {
    return false;
  }
  // Each name comes out once, whether it is in one folder or in both; `before` and `after` are
  // then looked up per name.
  std::set_union(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(all));
  std::string old, now;
  for (const std::string& name : all) {
    Edit e;
    e.name = name;
    e.before = std::binary_search(before.begin(), before.end(), name);
    e.after = std::binary_search(after.begin(), after.end(), name);
    old.clear();
    now.clear();
    if (e.before && !ReadWhole(pristineDir + "/" + name, &old, error)) return false;
    if (e.after && !ReadWhole(resultDir + "/" + name, &now, error)) return false;
    e.oldSize = old.size();
    e.newSize = now.size();
    // std::mismatch must not run past the shorter file. From "abcd" to "abXde" the first
    // difference is at 2 and the tail is "Xde". From "abcd" to "ab" it is also at 2, the tail is
    // empty, and what is left to do is to cut the file.
    size_t common = std::min(old.size(), now.size());
    size_t from = static_cast<size_t>(
        std::mismatch(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(common), now.begin())
            .first -
        old.begin());
    e.changed = e.after && (!e.before || old != now);
    e.from = e.before ? from : 0;
    // The tail reaches to the end of the file, including bytes after the first difference that did
    // not change.
    if (e.changed) e.tail = now.substr(static_cast<size_t>(e.from));
    edits->push_back(std::move(e));
  }
  return true;
}

// The files' part of the timed I/O that brings the area to Halbo's result: each file opened and
// read once, written in place from its first changed byte, created or removed; no sync.
bool ApplyFileEdits(const std::string& areaDir, const std::vector<Edit>& edits, InPlaceCost* cost,
                    std::string* error) {
  // One buffer for the largest old file serves them all, so nothing is allocated per file.
  // Starting at 1 gives it storage even when each old file is empty.
  uint64_t largest = 1;
  for (const Edit& e : edits) largest = std::max(largest, e.oldSize);
  std::vector<char> buffer(static_cast<size_t>(largest));
  for (const Edit& e : edits) {
    std::string path = areaDir + "/" + e.name;
    if (!e.after) {
      if (!RemoveExact(path)) {
        return Fail(error, "cannot remove " + path + ": " + std::strerror(errno));
      }
      ++cost->removed;
      continue;
    }
    if (!e.before) {
      // Exclusive creation fails if the name is already there, which would mean that the area is
      // not a fresh copy.
      int fd = FileOpenExact(path, FileAccess::Write, FileShare::DenyNone, FileCreate::Exclusive,
                             0644);
      if (fd < 0 || !WriteAllAt(fd, e.tail, 0) || !FileClose(fd)) {
        return Fail(error, "cannot create " + path + ": " + std::strerror(errno));
      }
      ++cost->created;
      cost->bytes += e.tail.size();
      continue;
    }
    // An unchanged file is opened and read too, but without write access.
    int fd = open(path.c_str(), (e.changed ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
    // One read takes the whole message, as a run reads it.
    size_t got = 0;
    while (got < e.oldSize) {
      ssize_t n = read(fd, buffer.data() + got, static_cast<size_t>(e.oldSize) - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Fewer bytes than planned mean that the file is not the one from the pristine area, and it is
    // then not written.
    bool ok = got == e.oldSize;
    if (ok && e.changed) {
      ok = WriteAllAt(fd, e.tail, e.from);
      // A write cannot shorten a file, so the old end is cut off after it. From 900 to 850 bytes
      // with the first change at 100, 750 bytes are written at 100 and the file is then resized to
      // 850.
      if (ok && e.newSize < e.oldSize) {
        ok = FileResize(fd, e.newSize);
        ++cost->shortened;
      }
      ++cost->written;
      cost->bytes += e.tail.size();
    }
    // The result of the close counts, as on some hosts the sync happens in it.
    if (!FileClose(fd)) ok = false;
    if (!ok) return Fail(error, "cannot rewrite " + path + ": " + std::strerror(errno));
    ++cost->files;
  }
  return true;
}

// One syncfs of the file system that holds `dir` (where the host has none, the syncs of the
// folders whose entries changed: the files were synced as they were closed); *seconds receives its
// time.
bool SyncFileSystem(const std::string& dir, double* seconds, std::string* error) {
  Clock::time_point start = Clock::now();
  bool synced = SyncFileSystemOf(dir);
  *seconds = Seconds(start, Clock::now());
  return synced ? true : Fail(error, "cannot sync " + dir + ": " + std::strerror(errno));
}

// The timed part: what a run cannot avoid to bring the area to Halbo's result.
bool ApplyEdits(const std::string& areaDir, const std::vector<Edit>& edits, InPlaceCost* cost,
                std::string* error) {
  return ApplyFileEdits(areaDir, edits, cost, error) &&
         SyncFileSystem(areaDir, &cost->syncSeconds, error);
}

// Equal means the same names and the same bytes; times, modes and inodes do not matter.
bool SameFolders(const std::string& a, const std::string& b, std::string* error) {
  std::vector<std::string> na, nb;
  if (!RegularFiles(a, &na, error) || !RegularFiles(b, &nb, error)) return false;
  if (na != nb) return Fail(error, a + " and " + b + " hold different files");
  std::string x, y;
  for (const std::string& name : na) {
    if (!ReadWhole(a + "/" + name, &x, error) || !ReadWhole(b + "/" + name, &y, error)) {
      return false;
    }
    if (x != y) return Fail(error, a + "/" + name + " differs from the one in " + b);
  }
  return true;
}

uint64_t Fnv1a(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (char c : bytes) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be sign-extended
    // and flip the upper bits of the hash as well.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// Measures the file work that turns `areaDir`, a fresh copy of the pristine area, into the result
// of a real run. Planning comes before the clock and the comparison after it. `cost` returns from
// the child as raw bytes, so InPlaceCost has to stay a struct of plain numbers.
bool InPlaceFloor(const std::string& pristineDir, const std::string& resultDir,
                  const std::string& areaDir, InPlaceCost* cost, std::string* error) {
  *cost = InPlaceCost{};
  return InChild(
      [&](std::string* why) {
        std::vector<Edit> edits;
        if (!PlanEdits(pristineDir, resultDir, &edits, why)) return false;
        // Nothing of the copy into the node still waits to be written.
        sync();
        Clock::time_point start = Clock::now();
        if (!ApplyEdits(areaDir, edits, cost, why)) return false;
        cost->seconds = Seconds(start, Clock::now());
        // Proves that the work just timed was the whole of it; a floor that left something out
        // would look too fast.
        if (!SameFolders(areaDir, resultDir, why)) {
          *why = "the floor did not leave the area as Halbo did: " + *why;
          return false;
        }
        return true;
      },
      cost, sizeof *cost, error);
}

// Records the state of a folder, in name order, so that two snapshots can be compared. A file
// rewritten in place keeps its inode, and the hash tells whether its contents changed even if size
// and times say nothing.
bool Snapshot(const std::string& folder, std::vector<FileState>* files, std::string* error) {
  files->clear();
  std::vector<std::string> names;
  if (!RegularFiles(folder, &names, error)) return false;
  std::string bytes;
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    struct stat st = {};
    if (stat(path.c_str(), &st) != 0 || !ReadWhole(path, &bytes, error)) {
      return Fail(error, "cannot read " + path);
    }
    FileState f;
    f.name = name;
    f.inode = static_cast<uint64_t>(st.st_ino);
    f.size = static_cast<uint64_t>(st.st_size);
    f.hash = Fnv1a(bytes);
    // The seconds are widened before the multiplication so that the product is computed in 64
    // bits.
    f.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    files->push_back(std::move(f));
  }
  return true;
}

// The links of area `k`, counted from 0: a window of linksPerArea links that starts at k % links
// and wraps round. With 5 links and 3 per area, area 4 takes 4, 0 and 1, returned as 0, 1, 4. The
// window stops at the number of links, so none comes twice. `links` must not be 0.
std::vector<int> AreaLinks(const ManyScenario& s, long k) {
  std::vector<int> links;
  int first = static_cast<int>(k % s.links);
  for (int i = 0; i < s.linksPerArea && i < s.links; ++i) links.push_back((first + i) % s.links);
  std::sort(links.begin(), links.end());
  return links;
}

std::vector<std::string> ManyLinkNames(const ManyScenario& s) {
  return LinkNames(Scenario{s.squish, s.messages, s.links, false});
}

// Asks AreaLinks for each area, so the expected number follows the same rule as the configuration.
// With 10 areas of 4 messages, 5 links and 3 per area, each link is in 6 areas and is due 24
// copies. `link` counts from 0 here, although its address starts at 2.
uint64_t CopiesDue(const ManyScenario& s, int link) {
  uint64_t areas = 0;
  for (long k = 0; k < s.areas; ++k) {
    std::vector<int> links = AreaLinks(s, k);
    if (std::find(links.begin(), links.end(), link) != links.end()) ++areas;
  }
  return areas * static_cast<uint64_t>(s.messages);
}

// Relative to the node or the pristine folder: area 7 is "areas/a00007". ManyFloor cuts off the
// "areas/" by its length, so the prefix must be changed in both places.
std::string ManyAreaPath(long k) {
  char name[32];
  std::snprintf(name, sizeof name, "areas/a%05ld", k);
  return name;
}

bool MakeManyNode(const std::string& root, const ManyScenario& s, BenchNode* node,
                  std::string* error) {
  // halbo.cfg, the folders and a squish.cfg that the areas' one replaces.
  if (!MakeNode(root, Scenario{s.squish, s.messages, s.links, false}, node, error)) return false;
  std::string cfg = "Address 2:5020/1\nOutbound out\n";
  for (long k = 0; k < s.areas; ++k) {
    std::string path = ManyAreaPath(k);
    std::replace(path.begin(), path.end(), '/', '\\');
    char tag[32];
    std::snprintf(tag, sizeof tag, "BENCH.%05ld", k);
    cfg += ";Halbo\nEchoArea ";
    cfg += tag;
    cfg += ' ';
    cfg += path;
    cfg += s.squish ? " -$" : "\\";
    bool first = true;
    for (int link : AreaLinks(s, k)) {
      cfg += first ? " 2:5020/" : " ";
      cfg += std::to_string(link + 2);
      first = false;
    }
    cfg += "\n";
  }
  return WriteText(node->node + "/squish.cfg", cfg, error);
}

// Fills the pristine copies of all areas in one child, with the API opened once for the lot. The
// first failure ends the loop, and the API is still closed on the way out.
bool FillAreas(const BenchNode& node, const ManyScenario& s, std::string* error) {
  std::error_code ec;
  // The return value is not used, since it is false for a folder that already exists; `ec` alone
  // tells of a failure.
  fs::create_directories(node.pristine + "/areas", ec);
  if (ec) return Fail(error, "cannot create " + node.pristine + "/areas: " + ec.message());
  char none = 0;
  return InChild(
      [&](std::string* why) {
        _minf minf = {};
        minf.def_zone = 2;
        MsgOpenApi(&minf);
        Clock::time_point start = Clock::now();
        bool ok = true;
        for (long k = 0; ok && k < s.areas; ++k) {
          std::string dir = node.pristine + "/" + ManyAreaPath(k);
          HAREA area = MsgOpenArea((dir + (s.squish ? "" : "/")).c_str(), MSGAREA_CRIFNEC,
                                   s.squish ? MSGTYPE_SQUISH : MSGTYPE_SDM);
          if (area == nullptr) {
            *why = LayerError("cannot create " + dir);
            ok = false;
            break;
          }
          // Numbered across the node, so that no two messages share a MSGID.
          for (long j = 0; ok && j < s.messages; ++j) ok = WriteMessage(area, k * s.messages + j);
          if (MsgCloseArea(area) != 0) ok = false;
          if (!ok) {
            *why = LayerError("cannot fill " + dir);
          } else if (!s.squish) {
            // Only after the area is closed: the files are renamed behind the layer's back, and
            // CheckFromOne then opens the area afresh to see the new numbers. Squish areas are not
            // renumbered.
            ok = RenumberFolder(dir, s.messages, why) && CheckFromOne(dir, s.messages, why);
          }
        }
        if (ok) {
          std::printf("  %ld areas of %ld messages written in %.2f s\n", s.areas, s.messages,
                      Seconds(start, Clock::now()));
        }
        return MsgCloseApi() == 0 && ok;
      },
      &none, sizeof none, error);
}

namespace {

constexpr uint64_t kRoundBytes = 8u << 20;

// Reads exactly `n` bytes at `offset` or fails; the end of the file counts as a failure, so a file
// shorter than planned is noticed. pread leaves the file position alone.
bool ReadAllAt(int fd, void* into, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got =
        pread(fd, static_cast<char*>(into) + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Writes at the descriptor's current position, which is what makes successive calls append.
bool WriteAll(int fd, const char* from, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, from, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    from += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The packets in rounds that together hold 8 MiB, as Halbo's batches of copies are: each packet
// receives its share of each round, appended in writes of at most 1 MiB, and each packet a round
// touched is fdatasynced once after the round's writes.
bool WritePacketRounds(const std::string& folder, const std::vector<PacketFile>& files,
                       ManyFloorCost* cost, std::string* error) {
  const std::vector<char>& chunk = FillerChunk();
  uint64_t total = 0;
  for (const PacketFile& f : files) total += f.size;
  // Rounded up, and at least 1 even if there is nothing to write: 20 MiB in all make 3 rounds.
  uint64_t rounds = std::max<uint64_t>(1, (total + kRoundBytes - 1) / kRoundBytes);
  std::vector<int> fds;
  bool ok = true;
  std::string failed;
  for (const PacketFile& f : files) {
    std::string path = folder + "/" + f.name;
    // All packets stay open through all rounds, so their number is bounded by the process's limit
    // on open files.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      ok = false;
      failed = "cannot create " + path;
      break;
    }
    fds.push_back(fd);
  }
  std::vector<bool> touched(files.size());
  for (uint64_t r = 0; ok && r < rounds; ++r) {
    for (size_t i = 0; ok && i < files.size(); ++i) {
      // Rounded up, so that the rounds are sure to cover the file. A packet of 10 bytes in 3
      // rounds gets 4, 4 and 2. One of a single byte is done after the first round and is neither
      // written nor synced in the later ones.
      uint64_t share = (files[i].size + rounds - 1) / rounds;
      uint64_t from = r * share;
      touched[i] = from < files[i].size;
      for (uint64_t left = touched[i] ? std::min(share, files[i].size - from) : 0; ok && left;) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(left, kChunk));
        ok = WriteAll(fds[i], chunk.data(), part);
        left -= part;
        if (!ok) failed = "cannot write " + folder + "/" + files[i].name;
      }
    }
    // A separate pass: the syncs of a round start when all its writes are done.
    for (size_t i = 0; ok && i < files.size(); ++i) {
      if (!touched[i]) continue;
      ok = FileSync(fds[i]);
      ++cost->packetSyncs;
      if (!ok) failed = "cannot sync " + folder + "/" + files[i].name;
    }
    ++cost->rounds;
  }
  // Closes what was opened even after a failure, and lets a failed close set the message only if
  // nothing went wrong before it.
  for (int fd : fds) {
    if (close(fd) != 0 && ok) {
      ok = false;
      failed = "cannot close a packet of " + folder;
    }
  }
  return ok ? true : Fail(error, failed + ": " + std::strerror(errno));
}

// One Squish area's part of the floor: where its new messages' headers are and the bytes that
// Halbo's run left in them, and the area's header when the run changed it (its high-water mark).
struct SquishPlan {
  std::string sqd, sqi;  // in the node
  size_t indexBytes = 0;
  // frames[i] and headers[i] belong to the same message, so the two vectors grow together.
  std::vector<uint64_t> frames;      // of the new messages
  std::vector<std::string> headers;  // the XMSG that Halbo's run left behind each frame's header
  std::string base;                  // the area's header as the run left it; empty if unchanged
};

// The three paths are base names without extension. The positions of the messages come from the
// pristine index and the bytes from the result at those same positions, which relies on the run
// having left the frames where they were.
bool PlanSquish(const std::string& pristine, const std::string& result, const std::string& node,
                SquishPlan* plan, std::string* error) {
  std::string sqd, sqi, after;
  if (!ReadWhole(pristine + ".sqd", &sqd, error) || !ReadWhole(pristine + ".sqi", &sqi, error) ||
      !ReadWhole(result + ".sqd", &after, error)) {
    return false;
  }
  if (sqd.size() < kBaseHeaderSize) return Fail(error, pristine + ".sqd has no header");
  SqBase hdr = DecodeBase(reinterpret_cast<const byte*>(sqd.data()));
  plan->sqd = node + ".sqd";
  plan->sqi = node + ".sqi";
  plan->indexBytes = sqi.size();
  for (size_t at = 0; at + kIndexRecordSize <= sqi.size(); at += kIndexRecordSize) {
    SqIdx r = DecodeIndex(reinterpret_cast<const byte*>(sqi.data() + at));
    // Messages up to the old high-water mark were dealt with before the run. With a mark of 100
    // and ids 99 to 103, the plan holds 101, 102 and 103.
    if (r.umsgid <= hdr.high_water) continue;
    // Widened before the addition, so an offset close to the top of its type cannot wrap and slip
    // past the check that follows.
    uint64_t xmsg = uint64_t{r.ofs} + kFrameHeaderSize;
    if (xmsg + kXmsgSize > after.size()) {
      return Fail(error,
                  result + ".sqd ends before the header of a message at " + std::to_string(r.ofs));
    }
    plan->frames.push_back(r.ofs);
    plan->headers.push_back(after.substr(static_cast<size_t>(xmsg), kXmsgSize));
  }
  if (after.compare(0, kBaseHeaderSize, sqd, 0, kBaseHeaderSize) != 0) {
    plan->base = after.substr(0, kBaseHeaderSize);
  }
  return true;
}

// The timed I/O of one Squish area.
bool SquishFloor(const SquishPlan& plan, std::vector<byte>* index, ManyFloorCost* cost,
                 std::string* error) {
  int sqd = open(plan.sqd.c_str(), O_RDWR | O_CLOEXEC);
  int sqi = open(plan.sqi.c_str(), O_RDONLY | O_CLOEXEC);
  byte header[kBaseHeaderSize];
  byte frame[kFrameHeaderSize + kXmsgSize];
  if (index->size() < plan.indexBytes) index->resize(plan.indexBytes);
  bool ok = sqd >= 0 && sqi >= 0 && ReadAllAt(sqd, header, sizeof header, 0) &&
            ReadAllAt(sqi, index->data(), plan.indexBytes, 0);
  for (size_t i = 0; ok && i < plan.frames.size(); ++i) {
    // One read takes the frame header and the XMSG behind it, but only the XMSG is written back.
    ok = ReadAllAt(sqd, frame, sizeof frame, plan.frames[i]) &&
         WriteAllAt(sqd, plan.headers[i], plan.frames[i] + kFrameHeaderSize);
    ++cost->headers;
  }
  // Written after all message headers of the area, and left out when the run did not change it.
  if (ok && !plan.base.empty()) {
    ok = WriteAllAt(sqd, plan.base, 0);
    ++cost->areaHeaders;
  }
  // Both files are closed whatever happened above, and a failed close makes the area fail.
  if (sqd >= 0 && !FileClose(sqd)) ok = false;
  if (sqi >= 0 && !FileClose(sqi)) ok = false;
  return ok ? true : Fail(error, "cannot rewrite " + plan.sqd + ": " + std::strerror(errno));
}

// After the floor: every header it wrote holds what Halbo's run left there.
bool SquishHeadersAsLeft(const SquishPlan& plan, std::string* error) {
  std::string now;
  if (!ReadWhole(plan.sqd, &now, error)) return false;
  if (!plan.base.empty() && now.compare(0, kBaseHeaderSize, plan.base) != 0) {
    return Fail(error, plan.sqd + ": the area's header is not the one Halbo left");
  }
  for (size_t i = 0; i < plan.frames.size(); ++i) {
    size_t at = static_cast<size_t>(plan.frames[i]) + kFrameHeaderSize;
    if (now.compare(at, kXmsgSize, plan.headers[i]) != 0) {
      return Fail(error, plan.sqd + ": the header of the message at " +
                             std::to_string(plan.frames[i]) + " is not the one Halbo left");
    }
  }
  return true;
}

}  // namespace

// Times the I/O for packets and areas together. The node must be fresh from ResetNode: the areas
// are edited from their pristine state and the packets are created exclusively. `resultAreas`
// holds the areas as a real run left them and is only read.
bool ManyFloor(const BenchNode& node, const ManyScenario& s, const std::string& resultAreas,
               const std::vector<PacketFile>& packets, ManyFloorCost* cost, std::string* error) {
  *cost = ManyFloorCost{};
  return InChild(
      [&](std::string* why) {
        std::vector<SquishPlan> squish;
        std::vector<std::vector<Edit>> edits;
        std::vector<std::string> dirs;
        for (long k = 0; k < s.areas; ++k) {
          std::string name = ManyAreaPath(k).substr(std::strlen("areas/"));
          std::string pristine = node.pristine + "/areas/" + name;
          std::string result = resultAreas + "/" + name;
          dirs.push_back(node.node + "/areas/" + name);
          // Either `squish` or `edits` is filled, depending on the format, with one entry per
          // area, so that index k matches dirs[k] in the loops below.
          if (s.squish) {
            squish.emplace_back();
            if (!PlanSquish(pristine, result, dirs.back(), &squish.back(), why)) return false;
          } else {
            edits.emplace_back();
            if (!PlanEdits(pristine, result, &edits.back(), why)) return false;
          }
        }
        std::vector<byte> index;
        // Nothing of the copy into the node still waits to be written.
        sync();
        Clock::time_point start = Clock::now();
        // The packets come first and are synced within their rounds, so they are on disk before
        // the first area is changed.
        if (!WritePacketRounds(node.packets, packets, cost, why)) return false;
        cost->packetSeconds = Seconds(start, Clock::now());
        for (size_t k = 0; k < dirs.size(); ++k) {
          bool ok = s.squish ? SquishFloor(squish[k], &index, cost, why)
                             : ApplyFileEdits(dirs[k], edits[k], &cost->inPlace, why);
          if (!ok) return false;
          ++cost->areas;
        }
        // One sync for all the areas together, not one per area; its time is included in the total
        // below.
        if (!SyncFileSystem(node.node, &cost->syncSeconds, why)) return false;
        cost->seconds = Seconds(start, Clock::now());

        for (const PacketFile& f : packets) {
          std::string path = node.packets + "/" + f.name;
          struct stat st = {};
          // Packets hold filler, so their size is all that can be compared with the real ones.
          if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != f.size) {
            *why = "the floor did not write " + path + " to its size";
            return false;
          }
        }
        for (size_t k = 0; k < dirs.size(); ++k) {
          // A Squish area is compared by the headers that were written, a folder area by all its
          // files.
          bool ok = s.squish ? SquishHeadersAsLeft(squish[k], why)
                             : SameFolders(
                                   dirs[k],
                                   resultAreas + "/" + fs::path(dirs[k]).filename().string(), why);
          if (!ok) {
            *why = "the floor did not leave the areas as Halbo did: " + *why;
            return false;
          }
        }
        return true;
      },
      cost, sizeof *cost, error);
}
