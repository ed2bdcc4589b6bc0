// The frame shared by Dunel and Torvane: command line, configuration, temporary file, the
// replacement of the Squish configuration, and what every failure leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"
#include "toolnode.h"
#include "tools/frame.h"

namespace {

const char* kSquish = ";Halbo 2:5020/1.1\nEchoArea A x\n;_DUNEL_ B y\n";

struct ToolBin {
  const char* bin;
  const char* name;
  const char* tag;
  const char* report;  // what the run reports for kSquish
  const char* copy;    // what it makes of kSquish
};
const ToolBin kTools[] = {{DUNEL_BIN, "Dunel", "DUNL", "REMmed area A",
                           ";Halbo 2:5020/1.1\n;_DUNEL_ A x\n;_DUNEL_ B y\n"},
                          {TORVANE_BIN, "Torvane", "TRVN", "UnREMmed area B",
                           ";Halbo 2:5020/1.1\nEchoArea A x\nEchoArea B y\n"}};

// The Squish configuration as it stands: a link's target, else the bytes.
std::string SquishState(const ToolNode& node) {
  char target[256];
  ssize_t n = readlink((node.dir / "squish.cfg").c_str(), target, sizeof target);
  return n >= 0 ? "-> " + std::string(target, static_cast<size_t>(n)) : node.Squish();
}

}  // namespace

TEST(ToolTempName, BesideTheConfigurationWithItsBaseName) {
  const std::string dir130(130, 'd');
  struct Case {
    std::string squish, temp;
    bool fits;
  };
  const Case cases[] = {
      {"C:\\SQUISH\\SQUISH.CFG", "C:\\SQUISH\\SQUISH.$$$", true},
      {"squish.cfg", "squish.$$$", true},
      {"squish", "squish.$$$", true},
      {"/etc/fido.d/squish", "/etc/fido.d/squish.$$$", true},
      {"cfg/a.b.c", "cfg/a.b.$$$", true},
      {"squish.", "squish.$$$", true},
      {"C:SQUISH.CFG", "C:SQUISH.$$$", true},
      {"fido/.squish", "fido/.$$$", true},
      {"longername.cfg", "longerna.$$$", true},
      {"NUL", "NUL.$$$", true},
      {std::string(129, 'd') + "/s.cfg", std::string(129, 'd') + "/s.$$$", false},
      {"C:" + std::string(128, 'd') + "\\s.cfg", "C:" + std::string(128, 'd') + "\\s.$$$", true},
  };
  for (const auto& c : cases) {
    std::string temp;
    EXPECT_EQ(TempFileName(c.squish, &temp), c.fits) << c.squish;
    EXPECT_EQ(temp, c.temp) << c.squish;
  }
}

TEST(ToolCommandLine, BadArgumentsEndBeforeTheBanner) {
  const std::vector<std::vector<std::string>> bad = {
      {"/chalbo.cfg"}, {"halbo.cfg"}, {"-x"}, {"c"}, {""}, {"-chalbo.cfg", "-chalbo.cfg"}};
  for (const auto& tool : kTools) {
    for (const auto& args : bad) {
      ToolNode node(kSquish);
      RunResult r = node.Run(tool.bin, args);
      EXPECT_EQ(r.exitCode, 1) << tool.name << " " << args[0];
      EXPECT_EQ(r.out, "\nInvalid parameter on command line !\n\n");
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(FileExists(node.dir / "tools.log"));
      EXPECT_EQ(node.Squish(), kSquish);
    }
  }
}

TEST(ToolConfig, AConfigurationThatCannotBeOpenedEndsTheRun) {
  const std::string longName(200, 'n');
  struct Case {
    std::vector<std::string> args;
    std::string halboCfg;  // empty: no halbo.cfg at all
    std::string missing;   // the name in the message
  };
  const Case cases[] = {
      {{"-c"}, "SquishCfg squish.cfg\n", ""},
      {{}, "", "Halbo.cfg"},
      {{"-Cmissing.cfg"}, "SquishCfg squish.cfg\n", "missing.cfg"},
      {{"-cfolder"}, "SquishCfg squish.cfg\n", "folder"},
      {{"-cpipe"}, "SquishCfg squish.cfg\n", "pipe"},
      {{"-c" + longName}, "SquishCfg squish.cfg\n", longName.substr(0, 143)},
      {{}, "LogFile tools.log\nSquishCfg none.cfg\n", "none.cfg"},
      {{}, "LogFile tools.log\nSquishCfg folder\n", "folder"},
      {{}, "LogFile tools.log\nSquishCfg pipe\n", "pipe"},
  };
  for (const auto& c : cases) {
    ToolNode node(kSquish, c.halboCfg);
    if (c.halboCfg.empty()) unlink((node.dir / "halbo.cfg").c_str());
    ASSERT_EQ(mkdir((node.dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((node.dir / "pipe").c_str(), 0644), 0);  // would block a reader
    RunResult r = node.Run(DUNEL_BIN, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.missing;
    EXPECT_EQ(r.out, "\n" + c.missing + " not found !\n\n");
    EXPECT_EQ(r.err.rfind("\n\nDunel ver. 1.01", 0), 0u);
    EXPECT_FALSE(FileExists(node.dir / "tools.log"));
    EXPECT_FALSE(FileExists(node.dir / "squish.$$$"));
    EXPECT_EQ(node.Squish(), kSquish);
  }
}

TEST(ToolConfig, LastLogFileReadWinsAndOnlyTheTopFileNamesTheSquishCfg) {
  struct Case {
    const char* what;
    std::string halboCfg, squishExtra, log;
  };
  const Case cases[] = {
      {"the Squish configuration's LogFile comes after the top file's first lines",
       "LogFile top.log\nSquishCfg squish.cfg\n", "LogFile nested.log\n", "nested.log"},
      {"the rest of the top file comes last",
       "LogFile top.log\nSquishCfg squish.cfg\nLogFile after.log\n", "LogFile nested.log\n",
       "after.log"},
      {"comments, tabs, case, and keywords without a value",
       "% LogFile pct.log\n; LogFile semi.log\n\tlogfile\tsecond.log ; comment\nLOGFILE\n"
       "LogFile;x.log\nsquishcfg\nSQUISHCFG   squish.cfg\n",
       "", "second.log"},
      {"a SquishCfg line in the Squish configuration is ignored",
       "LogFile top.log\nSquishCfg squish.cfg\n", "SquishCfg none.cfg\n", "top.log"},
      {"the last SquishCfg names the file rewritten, each one is read",
       "SquishCfg old.cfg\nSquishCfg squish.cfg\n", "", "old.log"},
  };
  for (const auto& c : cases) {
    ToolNode node(c.squishExtra + ";Halbo\nEchoArea A x\n", c.halboCfg);
    WriteFile(node.dir / "old.cfg", "LogFile old.log\n;Halbo\nEchoArea OLD x\n");
    RunResult r = node.Run(DUNEL_BIN, {"-chalbo.cfg"});
    EXPECT_EQ(r.exitCode, 0) << c.what;
    EXPECT_EQ(r.out, "\nREMmed area A\n") << c.what;
    EXPECT_EQ(node.Squish(), Crlf(c.squishExtra + ";Halbo\n;_DUNEL_ A x\n")) << c.what;
    EXPECT_EQ(ReadFile(node.dir / "old.cfg"), "LogFile old.log\n;Halbo\nEchoArea OLD x\n");
    EXPECT_EQ(LogLines(ReadFile(node.dir / c.log)),
              RunLog("DUNL", "Dunel", {"REMmed area A"}, true))
        << c.what;
    for (const char* other : {"top.log", "nested.log", "after.log", "second.log", "old.log"}) {
      if (c.log != other) {
        EXPECT_FALSE(FileExists(node.dir / other)) << c.what << ": " << other;
      }
    }
  }
}

TEST(ToolReplace, TheCopyKeepsThePermissionBitsOfTheOriginal) {
  for (const auto& tool : kTools) {
    for (mode_t mode : {0600, 0640, 0755}) {
      ToolNode node(kSquish);
      ASSERT_EQ(chmod((node.dir / "squish.cfg").c_str(), mode), 0);
      ASSERT_EQ(node.Run(tool.bin).exitCode, 0);
      struct stat st;
      ASSERT_EQ(stat((node.dir / "squish.cfg").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode) << tool.name;
      EXPECT_FALSE(FileExists(node.dir / "squish.$$$"));
    }
  }
}

// Each failure after the log is open: its message on the console and in the log, no End line,
// the Squish configuration as it was, and the temporary file as the failure leaves it.
TEST(ToolFailures, EveryFailureLeavesTheConfigurationAsItWas) {
  struct Case {
    const char* what;
    std::string halboCfg;                        // empty: the node's default
    std::function<bool(const ToolNode&)> setup;  // false: not possible on this host
    int exitCode;
    bool copied;                                 // the copy loop ran through: areas reported
    std::string message;                         // as issued, without its newline
    std::function<void(const ToolNode&)> check;  // the temporary file; none: the whole copy
  };
  auto none = [](const ToolNode&) { return true; };
  auto tempLeft = [](const char* bytes) {
    return [bytes](const ToolNode& n) { EXPECT_EQ(ReadFile(n.dir / "squish.$$$"), bytes); };
  };
  const Case cases[] = {
      {"no SquishCfg: the null device is read and may not be deleted", "LogFile tools.log\n", none,
       2, false, "Error: cannot delete NUL",
       [](const ToolNode& n) {
         struct stat st;
         EXPECT_EQ(stat("/dev/null", &st), 0);
         EXPECT_TRUE(S_ISCHR(st.st_mode));
         EXPECT_FALSE(FileExists(n.dir / "NUL.$$$"));
         EXPECT_FALSE(FileExists(n.dir / "NUL"));
       }},
      {"the temporary name is a directory", "",
       [](const ToolNode& n) { return mkdir((n.dir / "squish.$$$").c_str(), 0755) == 0; }, 2, false,
       "Error: Cannot open squish.$$$",
       [](const ToolNode& n) {
         struct stat st;
         EXPECT_EQ(stat((n.dir / "squish.$$$").c_str(), &st), 0);
         EXPECT_TRUE(S_ISDIR(st.st_mode));
       }},
      {"the temporary name is the configuration itself",
       "LogFile tools.log\nSquishCfg SQUISH.$$$\n",
       [](const ToolNode& n) {
         WriteFile(n.dir / "squish.$$$", kSquish);
         return true;
       },
       2, false, "Error: Cannot open SQUISH.$$$",
       [](const ToolNode& n) { EXPECT_EQ(ReadFile(n.dir / "squish.$$$"), kSquish); }},
      {"the temporary name is a hard link to the configuration", "",
       [](const ToolNode& n) {
         return link((n.dir / "squish.cfg").c_str(), (n.dir / "squish.$$$").c_str()) == 0;
       },
       2, false, "Error: Cannot open squish.$$$", [](const ToolNode&) {}},
      {"the folder takes no new file, even from root",
       "LogFile tools.log\nSquishCfg /proc/self/status\n",
       [](const ToolNode&) { return access("/proc/self/status", R_OK) == 0; }, 2, false,
       "Error: Cannot open /proc/self/status.$$$",
       [](const ToolNode&) { EXPECT_FALSE(FileExists("/proc/self/status.$$$")); }},
      {"a write to the temporary file fails", "",
       [](const ToolNode& n) {
         return access("/dev/full", W_OK) == 0 &&
                symlink("/dev/full", (n.dir / "squish.$$$").c_str()) == 0;
       },
       2, false, "Error: cannot write to squish.$$$",
       [](const ToolNode& n) { EXPECT_TRUE(FileExists(n.dir / "squish.$$$")); }},
      {"a read error before the end", "",
       [](const ToolNode& n) {
         // Reading a process's memory at offset 0 fails: nothing is mapped there.
         unlink((n.dir / "squish.cfg").c_str());
         return access("/proc/self/mem", R_OK) == 0 &&
                symlink("/proc/self/mem", (n.dir / "squish.cfg").c_str()) == 0;
       },
       2, false, "Error: cannot read squish.cfg", tempLeft("")},
      {"text after a Ctrl-Z would be lost", "",
       [](const ToolNode& n) {
         WriteFile(n.dir / "squish.cfg", std::string(kSquish) +
                                             "\x1A\x1A"
                                             "EchoArea LOST x\n");
         return true;
       },
       2, true, "Error: text after the end-of-file mark in squish.cfg", nullptr},
  };
  for (const auto& tool : kTools) {
    for (const auto& c : cases) {
      ToolNode node(kSquish,
                    c.halboCfg.empty() ? "LogFile tools.log\nSquishCfg squish.cfg\n" : c.halboCfg);
      if (!c.setup(node)) {
        std::printf("[ SKIPPED  ] row not possible on this host: %s\n", c.what);
        continue;
      }
      const std::string before = SquishState(node);
      RunResult r = node.Run(tool.bin);
      EXPECT_EQ(r.exitCode, c.exitCode) << tool.name << ": " << c.what;
      // Area lines are reported as they are copied, before a later failure.
      std::vector<std::string> logged = {c.message};
      if (c.copied) logged.insert(logged.begin(), tool.report);
      EXPECT_EQ(r.out,
                (c.copied ? "\n" + std::string(tool.report) + "\n" : "") + "\n" + c.message + "\n")
          << tool.name << ": " << c.what;
      EXPECT_EQ(node.Log(), RunLog(tool.tag, tool.name, logged, false))
          << tool.name << ": " << c.what;
      EXPECT_EQ(SquishState(node), before) << tool.name << ": " << c.what;
      if (c.check) {
        c.check(node);
      } else {
        EXPECT_EQ(ReadFile(node.dir / "squish.$$$"), Crlf(tool.copy))
            << tool.name << ": " << c.what;
      }
    }
  }
}

namespace {

// Sets or clears the immutable flag, which stops even root from replacing the file.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

}  // namespace

TEST(ToolFailures, AFailedRenameKeepsTheOriginalAndLeavesTheCompleteCopy) {
  // Long names make the rename message longer than 255 characters; it is not cut.
  const std::string folder(120, 'd');
  const std::string squish = folder + "/squish.cfg", temp = folder + "/squish.$$$";
  for (const auto& tool : kTools) {
    ToolNode node("", "LogFile tools.log\nSquishCfg " + squish + "\n");
    WriteFile(node.dir / squish, kSquish);
    if (!SetImmutable(node.dir / squish, true)) GTEST_SKIP() << "no immutable files here";
    RunResult r = node.Run(tool.bin);
    SetImmutable(node.dir / squish, false);

    EXPECT_EQ(r.exitCode, 3) << tool.name;
    const std::string message = "Error: cannot rename " + temp + " to " + squish;
    ASSERT_GT(message.size(), 255u);
    EXPECT_EQ(r.out, "\n" + std::string(tool.report) + "\n\n" + message + "\n");
    EXPECT_EQ(node.Log(), RunLog(tool.tag, tool.name, {tool.report, message}, false));
    EXPECT_EQ(ReadFile(node.dir / squish), kSquish);
    EXPECT_EQ(ReadFile(node.dir / temp), Crlf(tool.copy));
  }
}

TEST(ToolFailures, ALogThatCannotBeOpenedEndsTheRunBeforeAnyFileIsTouched) {
  for (const auto& tool : kTools) {
    ToolNode node(kSquish, "LogFile nodir/tools.log\nSquishCfg squish.cfg\n");
    RunResult r = node.Run(tool.bin);
    EXPECT_EQ(r.exitCode, 254);
    EXPECT_EQ(r.out, "\nError opening nodir/tools.log !\n\n");
    EXPECT_FALSE(FileExists(node.dir / "nodir"));
    EXPECT_FALSE(FileExists(node.dir / "squish.$$$"));
    EXPECT_EQ(node.Squish(), kSquish);
  }
}
