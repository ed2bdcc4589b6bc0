// Fills a Squish or *.MSG area with many messages through the message-base layer, then runs
// halbo on it and reports the time, the peak memory and what was written.
//
//   halbo_bench <sq|msg> <messages> <folder>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "msgapi/msgapi.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void Put(byte* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// A message of about 2 KB with a SEEN-BY of some 60 addresses and a PATH, as echomail carries.
std::string Body(long i) {
  std::string text;
  for (int line = 0; line < 25; ++line) {
    text += "Line " + std::to_string(line) + " of message " + std::to_string(i) +
            ", some words to make it look like a real one.\r";
  }
  text += "--- Bench\r * Origin: Somewhere (2:5020/2)\r";
  for (int line = 0; line < 6; ++line) {
    text += "SEEN-BY:";
    for (int n = 0; n < 10; ++n) text += " " + std::to_string(5000 + line) + "/" + std::to_string(n + 1);
    text += "\r";
  }
  text += "\x01PATH: 5020/2 5000/1\r";
  return text;
}

bool Fill(const std::string& path, word type, long count) {
  _minf minf = {};
  minf.def_zone = 2;
  MsgOpenApi(&minf);
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
  if (area == nullptr) return false;
  Clock::time_point start = Clock::now(), mark = start;
  for (long i = 0; i < count; ++i) {
    if (i % 1000 == 0) mark = Clock::now();
    XMSG x = {};
    Put(x.from, sizeof x.from, "Bench Writer");
    Put(x.to, sizeof x.to, "All");
    Put(x.subj, sizeof x.subj, "Message " + std::to_string(i));
    x.orig = NETADDR{2, 5020, 2, 0};
    x.date_written = MsgStamp{static_cast<word>((46 << 9) | (12 << 5) | 20), 0};
    Put(x.__ftsc_date, sizeof x.__ftsc_date, "20 Dec 26  00:00:00");
    std::string text = Body(i);
    std::string ctrl = "\x01MSGID: 2:5020/2 " + std::to_string(i);
    HMSG h = MsgOpenMsg(area, MOPEN_CREATE, 0);
    if (h == nullptr ||
        MsgWriteMsg(h, 0, &x, reinterpret_cast<byte*>(text.data()),
                    static_cast<dword>(text.size() + 1), static_cast<dword>(text.size() + 1),
                    static_cast<dword>(ctrl.size() + 1), reinterpret_cast<byte*>(ctrl.data())) != 0) {
      return false;
    }
    MsgCloseMsg(h);
    // The first and the last thousand show whether appending grows with the base.
    if ((i + 1) % 1000 == 0 && (i + 1 == 1000 || i + 1 == count)) {
      std::printf("  appending messages %ld to %ld: %.1f us each\n", i - 998, i + 1,
                  Seconds(mark, Clock::now()) * 1e6 / 1000);
    }
  }
  std::printf("  %ld messages appended in %.2f s\n", count, Seconds(start, Clock::now()));
  MsgCloseArea(area);
  MsgCloseApi();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "sq") != 0 && std::strcmp(argv[1], "msg") != 0)) {
    std::fprintf(stderr, "usage: halbo_bench <sq|msg> <messages> <folder>\n");
    return 1;
  }
  bool squish = std::strcmp(argv[1], "sq") == 0;
  long count = std::atol(argv[2]);
  std::string dir = argv[3];
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "/halbo.cfg") << "LogFile halbo.log\nSquishCfg squish.cfg\n";
    std::ofstream(dir + "/squish.cfg")
        << "Address 2:5020/1\nOutbound out\n;Halbo\nEchoArea BENCH "
        << (squish ? "area -$" : "area\\") << " 2:5020/2 3 4 5\n";
  }
  std::printf("%s area of %ld messages in %s\n", squish ? "Squish" : "*.MSG", count, dir.c_str());
  if (!Fill(dir + (squish ? "/area" : "/area/"), squish ? MSGTYPE_SQUISH : MSGTYPE_SDM, count)) {
    std::fprintf(stderr, "cannot fill the area (error %u)\n", unsigned{msgapierr});
    return 1;
  }

  // On its own clock halbo does not spend the end-of-run second that waits for the packet-name
  // clock, which would otherwise swamp the run.
  std::string clock = "HALBO_TEST_CLOCK=" + std::to_string(time(nullptr));
  std::fflush(stdout);
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout) ||
        !freopen("/dev/null", "w", stderr)) {
      _exit(126);
    }
    putenv(clock.data());
    execl(HALBO_BIN, HALBO_BIN, "-chalbo.cfg", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double secs = Seconds(start, Clock::now());
  struct rusage ru = {};
  getrusage(RUSAGE_CHILDREN, &ru);
  uintmax_t bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/out.SQ")) bytes += e.file_size();
  std::printf("  halbo: exit %d, %.2f s (%.1f us a message, 3 copies each), peak memory %ld KB, "
              "%ju bytes of packets\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, secs, secs * 1e6 / count,
              ru.ru_maxrss, bytes);
  return 0;
}
