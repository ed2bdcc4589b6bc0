// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end runs of halbo in a fresh folder: exit codes, console, banner, log bytes, files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

const char* const kBanner = "\n\nHalbo ver. 1.04 - echomail forwarder for Squish\n\n";
const char* const kInvalid = "\nInvalid parameter on command line !\n\n";
// Every log line of these runs carries this prefix (HALBO_TEST_CLOCK=1000000000, TZ=UTC).
const std::string kP = "  09 Sep 01:46:40 HLBO ";

class HalboRun : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args = {}) {
    return RunProgram(HALBO_BIN, args, dir_.path(), {"TZ=UTC", "HALBO_TEST_CLOCK=1000000000"});
  }
  void Write(const std::string& name, const std::string& text) { WriteFile(dir_ / name, text); }
  std::string Read(const std::string& name) const { return ReadFile(dir_ / name); }
  bool Exists(const std::string& name) const { return FileExists(dir_ / name); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The log of one run: the empty line, Begin, the given lines, End, each ended by `eol` (a new
  // log's line end is LF; an existing log keeps its own).
  static std::string RunLog(const std::vector<std::string>& lines, const std::string& eol = "\n") {
    std::string log = eol + kP + "Begin, Halbo 1.04" + eol;
    for (const std::string& l : lines) log += kP + l + eol;
    return log + kP + "End, Halbo 1.04" + eol;
  }

  TempDir dir_;
};

// The areas here have no bases: each one is reported and the run goes on.
TEST_F(HalboRun, ANormalRunScansTheFlaggedAreasAndAppendsToTheLog) {
  Write("halbo.cfg", "Address 2:5/7\nLogFile halbo.log\nSquishCfg squish.cfg\n");
  Write("squish.cfg",
        "Outbound out\\\r\n;Halbo 8\r\nEchoArea FLAGGED base -$ 8 9\r\nEchoArea PLAIN plain 1\r\n"
        ";halbo\r\n\r\nechoarea SECOND second\r\n");
  Write("halbo.log", "an older run\r\n");
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("Processing area FLAGGED\nArea FLAGGED has no message base at base yet: it appears with the area's first toss\nProcessing area SECOND\nArea SECOND has no message base at second yet: it appears with the area's first toss\n\ndone.\n",
            r.out);
  EXPECT_EQ(kBanner, r.err);
  EXPECT_EQ("an older run\r\n" + RunLog({"Processing area FLAGGED", "Area FLAGGED has no message base at base yet: it appears with the area's first toss", "Processing area SECOND",
                     "Area SECOND has no message base at second yet: it appears with the area's first toss"}, "\r\n"),
            Read("halbo.log"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out.sq"));
}

TEST_F(HalboRun, CommandLine) {
  Write("halbo.cfg", "LogFile default.log\nOutbound out\n");
  Write("other.cfg", "LogFile other.log\nOutbound out\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    const char* log;  // the log file the run wrote, or nullptr for none
  } cases[] = {
      {{}, 0, "\ndone.\n", "default.log"},
      {{"-cother.cfg"}, 0, "\ndone.\n", "other.log"},
      {{"-Cother.cfg"}, 0, "\ndone.\n", "other.log"},
      {{"-c", "other.cfg"}, 1, kInvalid, nullptr},
      {{"-cother.cfg", "-cother.cfg"}, 1, kInvalid, nullptr},
      {{"/cother.cfg"}, 1, kInvalid, nullptr},
      {{"other.cfg"}, 1, kInvalid, nullptr},
      {{"-xother.cfg"}, 1, kInvalid, nullptr},
      {{"-"}, 1, kInvalid, nullptr},
      {{""}, 1, kInvalid, nullptr},
      {{"-c"}, 1, "\n not found !\n\n", nullptr},
      {{Cat("-c", std::string(200, 'n'))},
       1,
       Cat("\n", std::string(143, 'n'), " not found !\n\n"),
       nullptr},
  };
  for (const Case& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += "[" + a + "] ";
    SCOPED_TRACE("arguments: " + args);
    RunResult r = Run(c.args);
    EXPECT_EQ(c.code, r.exitCode);
    EXPECT_EQ(c.out, r.out);
    // A rejected command line ends the run before the banner.
    EXPECT_EQ(c.out == kInvalid ? "" : kBanner, r.err);
    for (const char* log : {"default.log", "other.log"}) {
      bool want = c.log != nullptr && std::string(c.log) == log;
      EXPECT_EQ(want, Exists(log)) << log;
      std::filesystem::remove(dir_ / log);
    }
  }
}

TEST_F(HalboRun, AConfigurationFileThatCannotBeOpenedEndsTheRunWithCode1) {
  struct Case {
    const char* name;
    const char* own;  // nullptr: no own file
    const char* out;
  } cases[] = {
      {"own file", nullptr, "\nhalbo.cfg not found !\n\n"},
      {"SquishCfg", "LogFile halbo.log\nOutbound out\nSquishCfg sq.cfg\n",
       "\nsq.cfg not found !\n\n"},
      {"KibraCfg", "LogFile halbo.log\nOutbound out\nKibraCfg kb.cfg\n",
       "\nkb.cfg not found !\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "halbo.cfg");
    if (c.own != nullptr) Write("halbo.cfg", c.own);
    RunResult r = Run();
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(kBanner, r.err);
    EXPECT_FALSE(Exists("halbo.log")) << "the log is opened after the configuration is read";
  }
}

// The kinds of configuration file: a directory, a socket or a device other than the null device
// is refused before anything is read from it; a regular file, a FIFO (as its writer gives it) and
// the null device (as empty) are read.
TEST_F(HalboRun, AConfigurationThatIsNoFileEndsTheRunWithCode1) {
  const std::string kDone = "\ndone.\n";
  const std::string kArea = "Processing area A\nArea A has no message base at a yet: it appears with the area's first toss\n" + kDone;
  enum Role { Own, Squish, Kibra };
  const std::string kRoles[] = {"own file ", "SquishCfg ", "KibraCfg "};
  struct Case {
    Role role;
    std::string name;
    int code;
    std::string out;
    const char* fed = nullptr;  // for a FIFO: what its writer gives
  } cases[] = {
      {Own, "zero", 1, "\nzero is not a file !\n\n"},
      {Own, "/dev/zero", 1, "\n/dev/zero is not a file !\n\n"},
      {Own, "folder", 1, "\nfolder is not a file !\n\n"},
      {Own, "socket", 1, "\nsocket is not a file !\n\n"},
      {Own, "fifo", 0, kDone, "LogFile halbo.log\nOutbound out\n"},
      {Own, "NUL", 251, "\nNo outbound found in cfgs !\n\n"},  // read as empty
      {Squish, "zero", 1, "\nzero is not a file !\n\n"},
      {Squish, "folder", 1, "\nfolder is not a file !\n\n"},
      {Squish, "socket", 1, "\nsocket is not a file !\n\n"},
      {Squish, "NUL", 0, kDone},
      {Squish, "file.cfg", 0, kArea},
      {Kibra, "zero", 1, "\nzero is not a file !\n\n"},
      {Kibra, "/dev/full", 1, "\n/dev/full is not a file !\n\n"},
      {Kibra, "folder", 1, "\nfolder is not a file !\n\n"},
      {Kibra, "socket", 1, "\nsocket is not a file !\n\n"},
      {Kibra, "fifo", 0, kArea, "Remap 1 Somebody\n"},
      {Kibra, "NUL", 0, kArea},
      {Kibra, "file.cfg", 0, kArea},
  };
  Write("file.cfg", ";Halbo\nEchoArea A a\n");
  ASSERT_EQ(0, symlink("/dev/zero", (dir_ / "zero").c_str()));
  ASSERT_EQ(0, mkdir((dir_ / "folder").c_str(), 0755));
  ASSERT_TRUE(MakeSocket(dir_ / "socket"));
  ASSERT_EQ(0, mkfifo((dir_ / "fifo").c_str(), 0600));
  for (const Case& c : cases) {
    SCOPED_TRACE(kRoles[c.role] + c.name);
    // Linux's /dev/full: macOS and FreeBSD have none.
    if (c.name == "/dev/full" && access("/dev/full", F_OK) != 0) {
      std::printf("[ SKIPPED  ] row not possible on this host: no /dev/full\n");
      continue;
    }
    std::vector<std::string> args;
    if (c.role == Own) {
      args = {"-c" + c.name};
    } else {
      Write("halbo.cfg", "LogFile halbo.log\nOutbound out\nSquishCfg " +
                             std::string(c.role == Squish ? c.name : "file.cfg") +
                             (c.role == Kibra ? "\nKibraCfg " + c.name : std::string()) + "\n");
    }
    std::thread writer;
    if (c.fed != nullptr) {
      writer = std::thread([&] { EXPECT_TRUE(FeedFifo(dir_ / c.name, c.fed)); });
    }
    RunResult r = Run(args);
    if (writer.joinable()) writer.join();
    EXPECT_EQ(c.code, r.exitCode);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(kBanner, r.err);
    if (c.code == 1) {
      EXPECT_FALSE(Exists("halbo.log")) << "a refused file ends the run before the log is opened";
    }
    std::filesystem::remove(dir_ / "halbo.log");
  }
}

// The area list reads the Squish configuration a second time, with the same rules; what it finds
// then may differ from the first read. The Kibra file is a FIFO: halbo opens it after it has
// read the Squish file, and waits there until the test has changed the Squish file.
TEST_F(HalboRun, TheAreaListReadsTheSquishConfigurationAgainWithTheSameRules) {
  const std::string kAreaB = "Processing area B\nArea B has no message base at b yet: it appears with the area's first toss\n\ndone.\n";
  const std::vector<std::string> kAreaBLog = {"Processing area B",
                                              "Area B has no message base at b yet: it appears with the area's first toss"};
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;  // of the Squish configuration's path
    int code;
    std::string out;
    std::vector<std::string> log;
    const char* fed = nullptr;  // when it is a FIFO now: what its second writer gives
  } cases[] = {
      {"gone",
       [](const std::string&) {},
       2,
       "Error: Cannot open squish.cfg\n",
       {"Error: Cannot open squish.cfg"}},
      {"a directory",
       [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); },
       2,
       "Error: squish.cfg is not a file\n",
       {"Error: squish.cfg is not a file"}},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(0, symlink("/dev/zero", p.c_str())); },
       2,
       "Error: squish.cfg is not a file\n",
       {"Error: squish.cfg is not a file"}},
      {"a socket",
       [](const std::string& p) { ASSERT_TRUE(MakeSocket(p)); },
       2,
       "Error: squish.cfg is not a file\n",
       {"Error: squish.cfg is not a file"}},
      {"another regular file", [](const std::string& p) { WriteFile(p, ";Halbo\nEchoArea B b\n"); },
       0, kAreaB, kAreaBLog},
      {"a FIFO, written a second time for the second read",
       [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, 0, kAreaB, kAreaBLog,
       ";Halbo\nEchoArea B b\n"},
  };
  Write("halbo.cfg",
        "LogFile halbo.log\nOutbound out\nSquishCfg squish.cfg\nKibraCfg kibra.pipe\n");
  ASSERT_EQ(0, mkfifo((dir_ / "kibra.pipe").c_str(), 0600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("squish.cfg", ";Halbo\nEchoArea A a\n");
    std::filesystem::remove(dir_ / "halbo.log");
    RunResult r;
    std::thread run([&] { r = Run(); });
    int fd = OpenFifoWriter(dir_ / "kibra.pipe");
    std::filesystem::remove(dir_ / "squish.cfg");
    c.change(dir_ / "squish.cfg");
    if (fd >= 0) close(fd);
    if (c.fed != nullptr) {
      EXPECT_TRUE(FeedFifo(dir_ / "squish.cfg", c.fed));
    }
    run.join();
    ASSERT_GE(fd, 0) << "halbo never opened the Kibra file";
    EXPECT_EQ(c.code, r.exitCode);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(RunLog(c.log), Read("halbo.log"));
    std::filesystem::remove_all(dir_ / "squish.cfg");
  }
}

// Log lines appended to a configuration file would be read as configuration by the tosser or the
// next run: such a log is refused before anything is opened or written.
TEST_F(HalboRun, ALogThatIsAConfigurationFileEndsTheRunWithCode254BeforeAnythingIsWritten) {
  const std::string kArea = "Processing area A\nArea A has no message base at a yet: it appears with the area's first toss\n\ndone.\n";
  struct Case {
    const char* log;
    const char* config;     // the configuration file it is, or nullptr: the log may be used
    bool inSquish = false;  // the LogFile line stands in the Squish configuration
  } cases[] = {
      {"halbo.cfg", "halbo.cfg"},
      {"HALBO.CFG", "halbo.cfg"},
      {"own.lnk", "halbo.cfg"},
      {"squish.cfg", "squish.cfg"},
      {"Squish.Cfg", "squish.cfg"},
      {"sq.lnk", "squish.cfg"},
      {"squish.cfg", "squish.cfg", true},
      {"old.cfg", "old.cfg"},  // a SquishCfg line that a later one replaced: read all the same
      {"kibra.cfg", "kibra.cfg"},
      {"KIBRA.cfg", "kibra.cfg"},
      {"kb.lnk", "kibra.cfg"},
      {"NUL", nullptr},
      {"nul.cfg", nullptr},  // the null device, whatever file bears the name
      {"new.log", nullptr},
  };
  const std::string kSquish = "Outbound out\n;Halbo\nEchoArea A a\n";
  Write("old.cfg", "Origin old\n");
  Write("kibra.cfg", "Remap 1 Somebody\n");
  Write("nul.cfg", "not a log\n");
  ASSERT_EQ(0, symlink("halbo.cfg", (dir_ / "own.lnk").c_str()));
  ASSERT_EQ(0, symlink("squish.cfg", (dir_ / "sq.lnk").c_str()));
  ASSERT_EQ(0, symlink("kibra.cfg", (dir_ / "kb.lnk").c_str()));
  ASSERT_TRUE(std::filesystem::create_directories(dir_ / "out.sq"));
  ASSERT_TRUE(std::filesystem::create_directories(dir_ / "out"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("LogFile ") + c.log + (c.inSquish ? " in the Squish file" : ""));
    const std::string logLine = std::string("LogFile ") + c.log + "\n";
    const std::string own = "SquishCfg old.cfg\nSquishCfg squish.cfg\nKibraCfg kibra.cfg\n" +
                            (c.inSquish ? "" : logLine);
    const std::string squish = kSquish + (c.inSquish ? logLine : "");
    Write("halbo.cfg", own);
    Write("squish.cfg", squish);
    const std::vector<std::string> before = Names();
    RunResult r = Run();
    EXPECT_EQ(kBanner, r.err);
    EXPECT_EQ(own, Read("halbo.cfg"));
    EXPECT_EQ(squish, Read("squish.cfg"));
    EXPECT_EQ("Origin old\n", Read("old.cfg"));
    EXPECT_EQ("Remap 1 Somebody\n", Read("kibra.cfg"));
    EXPECT_EQ("not a log\n", Read("nul.cfg"));
    if (c.config != nullptr) {
      EXPECT_EQ(254, r.exitCode);
      EXPECT_EQ(std::string("\nError: the log file ") + c.log + " is the configuration file " +
                    c.config + " !\n\n",
                r.out);
      EXPECT_EQ(before, Names());
    } else {
      EXPECT_EQ(0, r.exitCode);
      EXPECT_EQ(kArea, r.out);
      std::filesystem::remove(dir_ / "new.log");
    }
  }
}

TEST_F(HalboRun, NoOutboundEndsTheRunWithCode251AndAnEndLine) {
  Write("halbo.cfg", "LogFile halbo.log\nSquishCfg squish.cfg\n");
  Write("squish.cfg", ";Halbo\nEchoArea A a\n");
  RunResult r = Run();
  EXPECT_EQ(251, r.exitCode);
  EXPECT_EQ("\nNo outbound found in cfgs !\n\n", r.out);
  EXPECT_EQ(kBanner, r.err);
  EXPECT_EQ(RunLog({}), Read("halbo.log"));
}

TEST_F(HalboRun, ALogThatCannotBeOpenedEndsTheRunWithCode254) {
  Write("halbo.cfg", "LogFile nodir\\halbo.log\nOutbound out\n");
  RunResult r = Run();
  EXPECT_EQ(254, r.exitCode);
  EXPECT_EQ("\nError opening nodir\\halbo.log !\n\n", r.out);
  EXPECT_EQ(kBanner, r.err);
  EXPECT_FALSE(Exists("nodir"));
}

TEST_F(HalboRun, MemoryRunningOutWhileReadingEndsTheRunWithCode255AndNoMessage) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer ends a failed allocation itself";
  // 100,000 Remap entries need some megabytes; the data segment is held to 4 MB.
  std::string kibra;
  for (int i = 0; i < 100000; ++i) {
    kibra += "Remap " + std::to_string(i % 60000) + " Somebody With A Long Name " +
             std::to_string(i) + "\n";
  }
  Write("kibra.cfg", kibra);
  Write("small.cfg", "LogFile small.log\nOutbound out\n");
  Write("halbo.cfg", "LogFile halbo.log\nOutbound out\nKibraCfg kibra.cfg\n");
  auto limited = [&](const std::string& cfg) {
    return RunProgram("/bin/sh", {"-c", "ulimit -d 4000 && exec \"$0\" -c" + cfg, HALBO_BIN},
                      dir_.path(), {"TZ=UTC"});
  };
  RunResult control = limited("small.cfg");
  if (control.exitCode != 0) GTEST_SKIP() << "this system cannot limit the data segment";
  RunResult r = limited("halbo.cfg");
  EXPECT_EQ(255, r.exitCode);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(kBanner, r.err);
  EXPECT_FALSE(Exists("halbo.log"));
}

TEST_F(HalboRun, WithoutLogFileNothingIsLoggedAndTheRunIsTheSame) {
  Write("halbo.cfg", "Outbound out\nSquishCfg squish.cfg\n");
  Write("squish.cfg", ";Halbo\nEchoArea A a\n");
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("Processing area A\nArea A has no message base at a yet: it appears with the area's first toss\n\ndone.\n", r.out);
  EXPECT_EQ((std::vector<std::string>{"halbo.cfg", "out", "out.sq", "squish.cfg"}), Names());
}

TEST_F(HalboRun, WhichLogFileIsUsed) {
  struct Case {
    const char* name;
    const char* own;
    const char* used;
  } cases[] = {
      {"the Squish file's, when the own file has none after SquishCfg",
       "LogFile own.log\nSquishCfg squish.cfg\n", "sq.log"},
      {"the own file's, when it comes after SquishCfg", "SquishCfg squish.cfg\nLogFile own.log\n",
       "own.log"},
  };
  Write("squish.cfg", "Outbound out\nLogFile sq.log\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("halbo.cfg", c.own);
    RunResult r = Run();
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(RunLog({}), Read(c.used));
    EXPECT_EQ(std::string(c.used) == "sq.log", Exists("sq.log"));
    EXPECT_EQ(std::string(c.used) == "own.log", Exists("own.log"));
    std::filesystem::remove(dir_ / c.used);
  }
}

TEST_F(HalboRun, NamesAreFoundWithoutRegardToCase) {
  Write("HALBO.CFG", "logfile HALBO.LOG\nsquishcfg Squish.Cfg\n");
  Write("squish.cfg", "OUTBOUND out\n;HALBO\nECHOAREA A a\n");
  Write("halbo.log", "before\r\n");
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("Processing area A\nArea A has no message base at a yet: it appears with the area's first toss\n\ndone.\n", r.out);
  EXPECT_EQ("before\r\n" +
                RunLog({"Processing area A", "Area A has no message base at a yet: it appears with the area's first toss"}, "\r\n"),
            Read("halbo.log"));
  EXPECT_FALSE(Exists("HALBO.LOG"));
}

TEST_F(HalboRun, UnknownKeywordsAndWhichAddressWins) {
  Write("squish.cfg", "Address 2:5/7\nAddress 2:5/8\nSquishKeyword x\nOutbound out\n");
  struct Case {
    const char* own;
    const char* out;
  } cases[] = {
      // The own Address line first: it wins, the Squish lines are skipped without a word.
      {"Address 3:470/80\nBogus 1\nSquishCfg squish.cfg\n",
       "Unknown config line: Bogus\n\ndone.\n"},
      // SquishCfg first: the Squish file's first address wins, the own line is unknown.
      {"SquishCfg squish.cfg\nAddress 3:470/80\n  %percent\n",
       "Unknown config line: Address\nUnknown config line: %percent\n\ndone.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own);
    Write("halbo.cfg", c.own);
    RunResult r = Run();
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(c.out, r.out);
  }
}

TEST_F(HalboRun, AConfigurationThatNamesItselfWithSquishCfg) {
  // Read again as the Squish file, the own file also gives the area list; as the own file its
  // EchoArea line is an unknown one.
  Write("halbo.cfg",
        "LogFile halbo.log\nOutbound out\nSquishCfg halbo.cfg\nBogus\n"
        ";Halbo 1\nEchoArea SELF self\n");
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ(
      "Unknown config line: Bogus\nUnknown config line: EchoArea\nProcessing area SELF\n"
      "Area SELF has no message base at self yet: it appears with the area's first toss\n\ndone.\n",
      r.out);
  EXPECT_EQ(RunLog({"Processing area SELF", "Area SELF has no message base at self yet: it appears with the area's first toss"}), Read("halbo.log"));
}

TEST_F(HalboRun, BadInputGivesTheMessagesAndNeverACrash) {
  std::string links;
  for (int i = 1; i <= 10000; ++i) links += Cat(" ", std::to_string(i));
  std::string seen;
  for (int i = 1; i <= 21; ++i) seen += Cat(" ", std::to_string(i));
  Write("halbo.cfg",
        "LogFile halbo.log\nOutbound out\nSquishCfg squish.cfg\n"
        "\xff\xfe\x01 binary\nOrigin a" +
            std::string(1, '\0') + "b\nAddToSeen" + seen + "\n");
  Write("squish.cfg", ";Halbo\nEchoArea BIG big -$" + links + "\n;Halbo\nEchoArea LONG " +
                          std::string(300, 'p') + "\n;Halbo\nEchoArea LAST last\n");
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode);
  // The AddToSeen overflow is met before the log is open: console only.
  EXPECT_EQ(
      "Unknown config line: \xff\xfe\x01\nError: Too many addresses in AddToSeen !\n"
      "Error: Too Many Addresses in Echoarea line !\nProcessing area BIG\nArea BIG has no message base at big yet: it appears with the area's first toss\n"
      "Error: Path too long in area LONG !\nProcessing area LAST\nArea LAST has no message base at last yet: it appears with the area's first toss\n\ndone.\n",
      r.out);
  EXPECT_EQ(RunLog({"Error: Too Many Addresses in Echoarea line !", "Processing area BIG", "Area BIG has no message base at big yet: it appears with the area's first toss",
                    "Error: Path too long in area LONG !", "Processing area LAST", "Area LAST has no message base at last yet: it appears with the area's first toss"}),
            Read("halbo.log"));
}

// The log may be shared with the tosser, which writes LF, or kept from DOS days with CR LF: a run
// ends its lines as the log's last line ends, and a new log's lines with LF. (The finer rules are
// those of the text files, tested there.)
TEST_F(HalboRun, TheLogKeepsTheLineEndOfItsLastLine) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no log yet
    const char* eol;
  } cases[] = {
      {"a new log", nullptr, "\n"},
      {"a log of CR LF lines", "an older run\r\nanother\r\n", "\r\n"},
      {"a log of LF lines, the tosser's", "  09 Sep 01:46:39 SQSH Done\n", "\n"},
      {"CR LF lines, then the tosser's LF lines: the last one counts", "old\r\nnew\n", "\n"},
      {"a last line cut short keeps to the line end before it", "old\r\ncut", "\r\n"},
  };
  Write("halbo.cfg", "Outbound out\nLogFile halbo.log\nSquishCfg squish.cfg\n");
  Write("squish.cfg", ";Halbo\nEchoArea A a\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_ / "halbo.log");
    if (c.before != nullptr) Write("halbo.log", c.before);
    RunResult r = Run();
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(std::string(c.before != nullptr ? c.before : "") +
                  RunLog({"Processing area A", "Area A has no message base at a yet: it appears with the area's first toss"}, c.eol),
              Read("halbo.log"));
  }
}

// A log that has grown past 4 GiB (sparse here) is appended to as any other, its last line end
// kept: offsets of 64 bits on every host, 32-bit ones too.
TEST_F(HalboRun, ALogPastFourGiBIsAppendedTo) {
  Write("halbo.cfg", "Outbound out\nLogFile halbo.log\nSquishCfg squish.cfg\n");
  Write("squish.cfg", ";Halbo\nEchoArea A a\n");
  const std::string old = "an older run\r\n";
  const uint64_t at = (uint64_t{1} << 32) + 1000;
  {
    int fd = open((dir_ / "halbo.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    bool written = pwrite(fd, old.data(), old.size(), static_cast<off_t>(at)) ==
                   static_cast<ssize_t>(old.size());
    close(fd);
    if (!written) GTEST_SKIP() << "no file of 4 GiB here";
  }
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode) << r.out;
  const std::string added = RunLog(
      {"Processing area A", "Area A has no message base at a yet: it appears with the area's first toss"},
      "\r\n");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "halbo.log"), at + old.size() + added.size());
  int fd = open((dir_ / "halbo.log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string tail(old.size() + added.size(), '\0');
  EXPECT_EQ(pread(fd, tail.data(), tail.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(tail.size()));
  close(fd);
  EXPECT_EQ(tail, old + added);
}

TEST_F(HalboRun, NoFlaggedAreaStillEndsWithDone) {
  Write("halbo.cfg", "Outbound out\nLogFile halbo.log\nSquishCfg squish.cfg\n");
  Write("squish.cfg", "EchoArea A a 1\n;Halbo 1\n");
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("\ndone.\n", r.out);
  EXPECT_EQ(RunLog({}), Read("halbo.log"));
}

// A base that Squish has not made yet is one line that says so; a base that is there and cannot
// be opened keeps the message-base error, and the line after it names the area and the base.
// Neither stops the run.
TEST_F(HalboRun, ABaseNotThereYetIsToldFromOneThatCannotBeOpened) {
  const std::string kNotYet = " yet: it appears with the area's first toss";
  struct Case {
    const char* what;
    const char* area;  // the EchoArea line after "EchoArea T "
    std::vector<std::pair<std::string, std::string>> files;
    std::string said;  // what follows "Processing area T"
  } cases[] = {
      {"a Squish base without its files", "sq -$", {}, "Area T has no message base at sq" + kNotYet},
      {"a *.MSG area without its folder", "msg\\none", {},
       "Area T has no message base at msg/none" + kNotYet},
      {"a Squish base of which only the .sqd is there", "half -$", {{"half.sqd", ""}},
       "MSGAPI Error: File/Message not found !\nArea T: its message base at half cannot be opened"},
      {"a Squish base whose files are no base", "junk -$",
       {{"junk.sqd", std::string(300, 'x')}, {"junk.sqi", std::string(12, 'y')}},
       "MSGAPI Error: Corrupted file !\nArea T: its message base at junk cannot be opened"},
      {"a file where the *.MSG folder should be", "plain", {{"plain", "text"}},
       "MSGAPI Error: File/Message not found !\nArea T: its message base at plain cannot be "
       "opened"},
  };
  Write("halbo.cfg", "Outbound out\nLogFile halbo.log\nSquishCfg squish.cfg\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : c.files) Write(f.first, f.second);
    Write("squish.cfg", std::string(";Halbo\nEchoArea T ") + c.area + "\n");
    std::filesystem::remove(dir_ / "halbo.log");
    RunResult r = Run();
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ("Processing area T\n" + c.said + "\n\ndone.\n", r.out);
    std::vector<std::string> lines = {"Processing area T"};
    for (size_t at = 0, end; at <= c.said.size(); at = end + 1) {
      end = c.said.find('\n', at);
      if (end == std::string::npos) end = c.said.size();
      lines.push_back(c.said.substr(at, end - at));
    }
    EXPECT_EQ(RunLog(lines), Read("halbo.log"));
    for (const auto& f : c.files) std::filesystem::remove(dir_ / f.first);
  }
}

}  // namespace
