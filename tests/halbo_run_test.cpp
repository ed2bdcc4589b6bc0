// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end runs of halbo in a fresh folder: exit codes, console, banner, log bytes, files.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
  // The log of one run: the empty line, Begin, the given lines, End.
  static std::string RunLog(const std::vector<std::string>& lines) {
    std::string log = "\r\n" + kP + "Begin, Halbo 1.04\r\n";
    for (const std::string& l : lines) log += kP + l + "\r\n";
    return log + kP + "End, Halbo 1.04\r\n";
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
  EXPECT_EQ("Processing area FLAGGED\nMSGAPI Error: File/Message not found !\nProcessing area SECOND\nMSGAPI Error: File/Message not found !\n\ndone.\n",
            r.out);
  EXPECT_EQ(kBanner, r.err);
  EXPECT_EQ("an older run\r\n" + RunLog({"Processing area FLAGGED", "MSGAPI Error: File/Message not found !", "Processing area SECOND",
                     "MSGAPI Error: File/Message not found !"}),
            Read("halbo.log"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "out.SQ"));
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
      {{"-c" + std::string(200, 'n')},
       1,
       "\n" + std::string(143, 'n') + " not found !\n\n",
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

TEST_F(HalboRun, ASquishConfigurationGoneWhenTheAreaListStartsEndsTheRunWithCode2) {
  // The Kibra file is a fifo: halbo opens it after it has read the Squish file, and waits there
  // until the test has removed the Squish file.
  Write("halbo.cfg",
        "LogFile halbo.log\nOutbound out\nSquishCfg squish.cfg\nKibraCfg kibra.pipe\n");
  Write("squish.cfg", ";Halbo\nEchoArea A a\n");
  ASSERT_EQ(0, mkfifo((dir_ / "kibra.pipe").c_str(), 0600));
  RunResult r;
  std::thread run([&] { r = Run(); });
  int fd = OpenFifoWriter(dir_ / "kibra.pipe");
  std::filesystem::remove(dir_ / "squish.cfg");
  if (fd >= 0) close(fd);
  run.join();
  ASSERT_GE(fd, 0) << "halbo never opened the Kibra file";
  EXPECT_EQ(2, r.exitCode);
  EXPECT_EQ("Error: Cannot open squish.cfg\n", r.out);
  EXPECT_EQ(RunLog({"Error: Cannot open squish.cfg"}), Read("halbo.log"));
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
  EXPECT_EQ("Processing area A\nMSGAPI Error: File/Message not found !\n\ndone.\n", r.out);
  EXPECT_EQ((std::vector<std::string>{"halbo.cfg", "out", "out.SQ", "squish.cfg"}), Names());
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
  EXPECT_EQ("Processing area A\nMSGAPI Error: File/Message not found !\n\ndone.\n", r.out);
  EXPECT_EQ("before\r\n" + RunLog({"Processing area A", "MSGAPI Error: File/Message not found !"}), Read("halbo.log"));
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
      "MSGAPI Error: File/Message not found !\n\ndone.\n",
      r.out);
  EXPECT_EQ(RunLog({"Processing area SELF", "MSGAPI Error: File/Message not found !"}), Read("halbo.log"));
}

TEST_F(HalboRun, BadInputGivesTheMessagesAndNeverACrash) {
  std::string links;
  for (int i = 1; i <= 10000; ++i) links += " " + std::to_string(i);
  std::string seen;
  for (int i = 1; i <= 21; ++i) seen += " " + std::to_string(i);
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
      "Error: Too Many Addresses in Echoarea line !\nProcessing area BIG\nMSGAPI Error: File/Message not found !\n"
      "Error: Path too long in area LONG !\nProcessing area LAST\nMSGAPI Error: File/Message not found !\n\ndone.\n",
      r.out);
  EXPECT_EQ(RunLog({"Error: Too Many Addresses in Echoarea line !", "Processing area BIG", "MSGAPI Error: File/Message not found !",
                    "Error: Path too long in area LONG !", "Processing area LAST", "MSGAPI Error: File/Message not found !"}),
            Read("halbo.log"));
}

TEST_F(HalboRun, NoFlaggedAreaStillEndsWithDone) {
  Write("halbo.cfg", "Outbound out\nLogFile halbo.log\nSquishCfg squish.cfg\n");
  Write("squish.cfg", "EchoArea A a 1\n;Halbo 1\n");
  RunResult r = Run();
  EXPECT_EQ(0, r.exitCode);
  EXPECT_EQ("\ndone.\n", r.out);
  EXPECT_EQ(RunLog({}), Read("halbo.log"));
}

}  // namespace
