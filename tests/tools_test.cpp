// SPDX-License-Identifier: GPL-2.0-or-later
// The frame shared by Dunel and Torvane: command line, configuration, temporary file, the
// replacement of the Squish configuration, and what every failure leaves on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "testutil.h"
#include "toolnode.h"
#include "tools/frame.h"

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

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
    bool noFile = false;   // "is not a file" rather than "not found"
  };
  // A FIFO is not found, as a tool reads only files; a directory, a socket or a device other than
  // the null device is no file, and nothing is read from it.
  const Case cases[] = {
      {{"-c"}, "SquishCfg squish.cfg\n", ""},
      {{}, "", "Halbo.cfg"},
      {{"-Cmissing.cfg"}, "SquishCfg squish.cfg\n", "missing.cfg"},
      {{"-cfolder"}, "SquishCfg squish.cfg\n", "folder", true},
      {{"-cpipe"}, "SquishCfg squish.cfg\n", "pipe"},
      {{"-czero"}, "SquishCfg squish.cfg\n", "zero", true},
      {{"-c/dev/zero"}, "SquishCfg squish.cfg\n", "/dev/zero", true},
      {{"-csocket"}, "SquishCfg squish.cfg\n", "socket", true},
      {{"-c" + longName}, "SquishCfg squish.cfg\n", longName.substr(0, 143)},
      {{}, "LogFile tools.log\nSquishCfg none.cfg\n", "none.cfg"},
      {{}, "LogFile tools.log\nSquishCfg folder\n", "folder", true},
      {{}, "LogFile tools.log\nSquishCfg pipe\n", "pipe"},
      {{}, "LogFile tools.log\nSquishCfg zero\n", "zero", true},
      {{}, "LogFile tools.log\nSquishCfg /dev/full\n", "/dev/full", true},
      {{}, "LogFile tools.log\nSquishCfg socket\n", "socket", true},
  };
  for (const auto& c : cases) {
    // Linux's /dev/full: macOS and FreeBSD have none.
    if (c.missing == "/dev/full" && access("/dev/full", F_OK) != 0) {
      std::printf("[ SKIPPED  ] row not possible on this host: no /dev/full\n");
      continue;
    }
    ToolNode node(kSquish, c.halboCfg);
    if (c.halboCfg.empty()) unlink((node.dir / "halbo.cfg").c_str());
    ASSERT_EQ(mkdir((node.dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((node.dir / "pipe").c_str(), 0644), 0);  // would block a reader
    ASSERT_EQ(symlink("/dev/zero", (node.dir / "zero").c_str()), 0);  // would never end
    ASSERT_TRUE(MakeSocket(node.dir / "socket"));
    RunResult r = node.Run(DUNEL_BIN, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.missing;
    EXPECT_EQ(r.out, "\n" + c.missing + (c.noFile ? " is not a file !\n\n" : " not found !\n\n"));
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
    EXPECT_EQ(node.Squish(), c.squishExtra + ";Halbo\n;_DUNEL_ A x\n") << c.what;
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

// The log may be shared with the tosser, which writes LF, or kept from DOS days with CR LF: each
// run ends its lines as the log's last line ends, a new log's with LF. The tag at the end of its
// line brings its newline along, which becomes the log's line end too.
TEST(ToolLog, TheLogKeepsTheLineEndOfItsLastLine) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no log yet
    const char* eol;
  } cases[] = {
      {"a new log", nullptr, "\n"},
      {"a log of CR LF lines", "  04 Mar 10:00:00 HLBO End, Halbo 1.04\r\n", "\r\n"},
      {"a log that the tosser shares", "  04 Mar 10:00:00 SQSH Done\n", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolNode node(";Halbo\nEchoArea END\n");
    const std::string before = c.before != nullptr ? c.before : "";
    if (c.before != nullptr) WriteFile(node.dir / "tools.log", before);
    RunResult r = node.Run(DUNEL_BIN);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nREMmed area END\n\n");
    r = node.Run(TORVANE_BIN);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nUnREMmed area END\n\n");
    const std::string eol = c.eol, d = "  05 Mar 14:03:07 DUNL ", t = "  05 Mar 14:03:07 TRVN ";
    EXPECT_EQ(ReadFile(node.dir / "tools.log"),
              before + eol + d + "Begin, Dunel 1.01" + eol + d + "REMmed area END" + eol + eol + d +
                  "End, Dunel 1.01" + eol + eol + t + "Begin, Torvane 1.01" + eol + t +
                  "UnREMmed area END" + eol + eol + t + "End, Torvane 1.01" + eol);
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
      {"a link into a folder that takes no new file: the copy belongs beside the target", "",
       [](const ToolNode& n) {
         unlink((n.dir / "squish.cfg").c_str());
         return access("/proc/self/mem", R_OK) == 0 &&
                symlink("/proc/self/mem", (n.dir / "squish.cfg").c_str()) == 0;
       },
       2, false, "Error: Cannot open /proc/self/mem.$$$",
       [](const ToolNode& n) {
         EXPECT_FALSE(FileExists(n.dir / "squish.$$$"));
         EXPECT_FALSE(FileExists("/proc/self/mem.$$$"));
       }},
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
                Cat(c.copied ? Cat("\n", tool.report, "\n") : "", "\n", c.message, "\n"))
          << tool.name << ": " << c.what;
      EXPECT_EQ(node.Log(), RunLog(tool.tag, tool.name, logged, false))
          << tool.name << ": " << c.what;
      EXPECT_EQ(SquishState(node), before) << tool.name << ": " << c.what;
      if (c.check) {
        c.check(node);
      } else {
        EXPECT_EQ(ReadFile(node.dir / "squish.$$$"), tool.copy) << tool.name << ": " << c.what;
      }
    }
  }
}

namespace {

// Sets or clears the immutable flag, which stops even root from replacing the file. False where
// the host has no such flag (it is Linux's).
bool SetImmutable(const std::string& path, bool on) {
#ifndef FS_IOC_SETFLAGS
  (void)path;
  (void)on;
  return false;
#else
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
#endif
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
    EXPECT_EQ(r.out, Cat("\n", tool.report, "\n\n", message, "\n"));
    EXPECT_EQ(node.Log(), RunLog(tool.tag, tool.name, {tool.report, message}, false));
    EXPECT_EQ(ReadFile(node.dir / squish), kSquish);
    EXPECT_EQ(ReadFile(node.dir / temp), tool.copy);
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

namespace {

// A Squish configuration with comments on its flagged lines, and what each tool makes of it.
const char* kCommented = ";Halbo 2:5020/3 ; points\nEchoArea A x -$ 2:5020/2 ; my uplink\n";
const char* kCommentedDisabled = ";Halbo 2:5020/3 ; points\n;_DUNEL_ A x -$ 2:5020/2 ; my uplink\n";

std::string LinkText(const std::string& path) {
  char target[512];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n >= 0 ? std::string(target, static_cast<size_t>(n)) : "<no link>";
}

// Every "*.$$$" file under the node folder.
std::vector<std::string> TempFilesIn(const ToolNode& node) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(node.dir.path())) {
    if (e.path().extension() == ".$$$") found.push_back(e.path().string());
  }
  return found;
}

}  // namespace

// Log lines appended to a file that is read as configuration, or to the copy that becomes the
// Squish configuration, would end up in a configuration: such a log is refused before anything is
// opened or written.
TEST(ToolFailures, ALogThatIsAConfigurationFileOrTheCopyIsRefusedBeforeAnyFileIsTouched) {
  struct Case {
    std::string log;
    std::string is;  // what the message says the log is, or empty: the log may be used
    std::string squishCfg = "squish.cfg";
  };
  const Case cases[] = {
      {"squish.cfg", "configuration file squish.cfg"},
      {"SQUISH.CFG", "configuration file squish.cfg"},
      {"sq.lnk", "configuration file squish.cfg"},
      {"halbo.cfg", "configuration file Halbo.cfg"},  // the default name, found as halbo.cfg
      {"HALBO.CFG", "configuration file Halbo.cfg"},
      {"old.cfg", "configuration file old.cfg"},  // read for its LogFile, though not rewritten
      {"squish.$$$", "temporary file squish.$$$"},
      {"SQUISH.$$$", "temporary file squish.$$$"},
      // Through a link the work is done beside its target: that file, and the copy beside it.
      {"repo/squish.cfg", "configuration file link.cfg", "link.cfg"},
      {"repo/squish.$$$", "temporary file repo/squish.$$$", "link.cfg"},
      {"link.$$$", "", "link.cfg"},
      {"NUL", ""},
      {"nul.cfg", ""},  // the null device, whatever file bears the name
      {"tools.log", ""},
  };
  for (const auto& tool : kTools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool.name) + ": LogFile " + c.log + ", SquishCfg " + c.squishCfg);
      const std::string halboCfg =
          "SquishCfg old.cfg\nSquishCfg " + c.squishCfg + "\nLogFile " + c.log + "\n";
      ToolNode node(kSquish, halboCfg);
      WriteFile(node.dir / "old.cfg", "");
      WriteFile(node.dir / "nul.cfg", "not a log\n");
      WriteFile(node.dir / "repo/squish.cfg", kSquish);
      ASSERT_EQ(symlink("squish.cfg", (node.dir / "sq.lnk").c_str()), 0);
      ASSERT_EQ(symlink("repo/squish.cfg", (node.dir / "link.cfg").c_str()), 0);
      RunResult r = node.Run(tool.bin);
      const std::string rewritten = c.squishCfg == "squish.cfg" ? "squish.cfg" : "repo/squish.cfg";
      if (c.is.empty()) {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, Cat("\n", tool.report, "\n"));
        EXPECT_EQ(ReadFile(node.dir / rewritten), tool.copy);
        if (!IsNullDevice(c.log)) {
          EXPECT_EQ(LogLines(ReadFile(node.dir / c.log)),
                    RunLog(tool.tag, tool.name, {tool.report}, true));
          unlink((node.dir / c.log).c_str());
        }
      } else {
        EXPECT_EQ(r.exitCode, 254);
        EXPECT_EQ(r.out, "\nError: the log file " + c.log + " is the " + c.is + " !\n\n");
        EXPECT_EQ(ReadFile(node.dir / rewritten), kSquish);
        EXPECT_FALSE(FileExists(node.dir / "tools.log"));
      }
      EXPECT_EQ(ReadFile(node.dir / "halbo.cfg"), halboCfg);
      EXPECT_EQ(ReadFile(node.dir / "old.cfg"), "");
      EXPECT_EQ(ReadFile(node.dir / "nul.cfg"), "not a log\n");
      EXPECT_EQ(
          c.squishCfg == "squish.cfg" ? ReadFile(node.dir / "repo/squish.cfg") : node.Squish(),
          kSquish);
      EXPECT_EQ(TempFilesIn(node), std::vector<std::string>{});
    }
  }
}

// The rewrite reads only a regular file or the null device, which then cannot be replaced: the
// configuration may have become something else since it was read for its LogFile.
TEST(ToolRewrite, OnlyARegularFileIsReadAndReplaced) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;  // at the configuration's path
    int code;
    std::string message;  // "%s": the configuration's path; empty: none
    const char* name = "squish.cfg";
  };
  auto file = [](const std::string& p) {
    WriteFile(p, kSquish);
    return true;
  };
  const Case cases[] = {
      {"a regular file", file, 0, ""},
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, 2,
       "Error: Cannot open %s"},
      {"a link to /dev/zero",
       [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; }, 2,
       "Error: %s is not a file"},
      {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, 2,
       "Error: %s is not a file"},
      {"a socket", MakeSocket, 2, "Error: %s is not a file"},
      {"the null device", [](const std::string&) { return true; }, 2, "Error: cannot delete %s",
       "NUL"},
  };
  ReportInit(kDunelInfo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string squish = dir / c.name;
    ASSERT_TRUE(c.make(squish));
    Tool = ToolSettings();
    Tool.SquishCfg = squish;
    // A writer held open, so that a wrong open of the FIFO cannot hang the test.
    struct stat st;
    int held = lstat(squish.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)
                   ? open(squish.c_str(), O_RDWR | O_NONBLOCK)
                   : -1;
    testing::internal::CaptureStdout();
    int code = RewriteSquishCfg(ToolKind::Dunel);
    std::string out = testing::internal::GetCapturedStdout();
    if (held >= 0) close(held);
    EXPECT_EQ(code, c.code);
    std::string message = c.message;
    if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, squish);
    if (c.code == 0) {
      EXPECT_EQ(out, "\nREMmed area A\n");
      EXPECT_EQ(ReadFile(squish), kTools[0].copy);
    } else {
      EXPECT_EQ(out, "\n" + message + "\n");
    }
    EXPECT_FALSE(FileExists(dir / "squish.$$$"));
    EXPECT_FALSE(FileExists(dir / "NUL.$$$"));
  }
  Tool = ToolSettings();
  ReportInit(kHalboInfo);
}

TEST(ToolSymlink, TheLinkStaysALinkAndItsFinalTargetIsRewritten) {
  struct Case {
    const char* what;
    // name and target, made in this order; an empty target is repo/squish.cfg's absolute path
    std::vector<std::pair<std::string, std::string>> links;
  };
  const Case cases[] = {
      {"one relative link into another folder", {{"squish.cfg", "repo/squish.cfg"}}},
      {"a chain of two, each target relative to its own link's folder",
       {{"links/cfg.lnk", "../repo/squish.cfg"}, {"squish.cfg", "links/cfg.lnk"}}},
      {"an absolute link", {{"squish.cfg", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolNode node("");
    unlink((node.dir / "squish.cfg").c_str());
    WriteFile(node.dir / "repo/squish.cfg", kCommented);
    std::filesystem::create_directories(node.dir / "links");
    for (const auto& [name, target] : c.links) {
      std::string to = target.empty() ? node.dir / "repo/squish.cfg" : target;
      ASSERT_EQ(symlink(to.c_str(), (node.dir / name).c_str()), 0) << name;
    }
    const std::string topLink = LinkText(node.dir / "squish.cfg");

    RunResult r = node.Run(DUNEL_BIN);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nREMmed area A\n");
    EXPECT_EQ(LinkText(node.dir / "squish.cfg"), topLink);
    EXPECT_EQ(ReadFile(node.dir / "repo/squish.cfg"), kCommentedDisabled);
    EXPECT_EQ(TempFilesIn(node), std::vector<std::string>{});

    r = node.Run(TORVANE_BIN);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "\nUnREMmed area A\n");
    EXPECT_EQ(LinkText(node.dir / "squish.cfg"), topLink);
    EXPECT_EQ(ReadFile(node.dir / "repo/squish.cfg"), kCommented);
    EXPECT_EQ(TempFilesIn(node), std::vector<std::string>{});
    if (c.links.size() == 2) {
      EXPECT_EQ(LinkText(node.dir / "links/cfg.lnk"), "../repo/squish.cfg");
    }
    EXPECT_EQ(node.Log(), [] {
      std::vector<std::string> log = RunLog("DUNL", "Dunel", {"REMmed area A"}, true);
      std::vector<std::string> second = RunLog("TRVN", "Torvane", {"UnREMmed area A"}, true);
      log.insert(log.end(), second.begin(), second.end());
      return log;
    }());
  }
}

TEST(ToolSymlink, MessagesNameTheConfigurationAsGivenAndTheCopyLiesBesideTheTarget) {
  for (const auto& tool : kTools) {
    ToolNode node("");
    unlink((node.dir / "squish.cfg").c_str());
    const std::string original = std::string(kSquish) + "\x1A" + "EchoArea LOST x\n";
    WriteFile(node.dir / "repo/squish.cfg", original);
    ASSERT_EQ(symlink("repo/squish.cfg", (node.dir / "squish.cfg").c_str()), 0);
    RunResult r = node.Run(tool.bin);
    EXPECT_EQ(r.exitCode, 2) << tool.name;
    const std::string message = "Error: text after the end-of-file mark in squish.cfg";
    EXPECT_EQ(r.out, Cat("\n", tool.report, "\n\n", message, "\n")) << tool.name;
    EXPECT_EQ(node.Log(), RunLog(tool.tag, tool.name, {tool.report, message}, false));
    EXPECT_EQ(LinkText(node.dir / "squish.cfg"), "repo/squish.cfg");
    EXPECT_EQ(ReadFile(node.dir / "repo/squish.cfg"), original);
    EXPECT_EQ(TempFilesIn(node), std::vector<std::string>{node.dir / "repo/squish.$$$"});
    EXPECT_EQ(ReadFile(node.dir / "repo/squish.$$$"), tool.copy);
  }
}

TEST(ToolSymlink, AFailedRenameNamesTheCopyWhereItLiesAndTheConfigurationAsGiven) {
  for (const auto& tool : kTools) {
    ToolNode node("");
    unlink((node.dir / "squish.cfg").c_str());
    WriteFile(node.dir / "repo/squish.cfg", kSquish);
    ASSERT_EQ(symlink("repo/squish.cfg", (node.dir / "squish.cfg").c_str()), 0);
    if (!SetImmutable(node.dir / "repo/squish.cfg", true)) GTEST_SKIP() << "no immutable files";
    RunResult r = node.Run(tool.bin);
    SetImmutable(node.dir / "repo/squish.cfg", false);
    EXPECT_EQ(r.exitCode, 3) << tool.name;
    const std::string message = "Error: cannot rename repo/squish.$$$ to squish.cfg";
    EXPECT_EQ(r.out, Cat("\n", tool.report, "\n\n", message, "\n")) << tool.name;
    EXPECT_EQ(LinkText(node.dir / "squish.cfg"), "repo/squish.cfg");
    EXPECT_EQ(ReadFile(node.dir / "repo/squish.cfg"), kSquish);
  }
}

TEST(ToolSymlink, ADanglingLinkOrALoopIsNotFound) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
  };
  const Case cases[] = {
      {"dangling", {{"squish.cfg", "repo/gone.cfg"}}},
      {"dangling at the end of a chain", {{"a.lnk", "gone.cfg"}, {"squish.cfg", "a.lnk"}}},
      {"a loop", {{"a.lnk", "squish.cfg"}, {"squish.cfg", "a.lnk"}}},
  };
  for (const auto& tool : kTools) {
    for (const auto& c : cases) {
      ToolNode node("");
      unlink((node.dir / "squish.cfg").c_str());
      for (const auto& [name, target] : c.links) {
        ASSERT_EQ(symlink(target.c_str(), (node.dir / name).c_str()), 0);
      }
      RunResult r = node.Run(tool.bin);
      EXPECT_EQ(r.exitCode, 1) << tool.name << ": " << c.what;
      EXPECT_EQ(r.out, "\nsquish.cfg not found !\n\n") << tool.name << ": " << c.what;
      EXPECT_EQ(LinkText(node.dir / "squish.cfg"), c.links.back().second);
      EXPECT_EQ(TempFilesIn(node), std::vector<std::string>{});
      EXPECT_FALSE(FileExists(node.dir / "tools.log"));
    }
  }
}

namespace {

constexpr unsigned kNodeUser = 4242;
constexpr unsigned kOtherUser = 4343;

struct Owner {
  unsigned uid = 0, gid = 0, mode = 0;
  bool operator==(const Owner&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

Owner OwnerOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

}  // namespace

TEST(ToolOwner, TheCopyKeepsTheOwnerAndGroupOfTheOriginal) {
  if (std::string why = WhyNotAsUser(kNodeUser, kNodeUser + 1); !why.empty()) GTEST_SKIP() << why;
  for (const auto& tool : kTools) {
    for (bool linked : {false, true}) {
      ToolNode node(kSquish);
      std::string file = node.dir / "squish.cfg";
      if (linked) {
        // The link is root's; the file it names is the node user's.
        file = node.dir / "repo/squish.cfg";
        WriteFile(file, kSquish);
        unlink((node.dir / "squish.cfg").c_str());
        ASSERT_EQ(symlink("repo/squish.cfg", (node.dir / "squish.cfg").c_str()), 0);
      }
      ASSERT_EQ(chown(file.c_str(), kNodeUser, kNodeUser + 1), 0);
      // The set-id bits survive: a change of owner clears them, so the bits come after the owner.
      ASSERT_EQ(chmod(file.c_str(), 06750), 0);
      RunResult r = node.Run(tool.bin);
      EXPECT_EQ(r.exitCode, 0) << tool.name << r.out;
      EXPECT_EQ(ReadFile(file), tool.copy) << tool.name;
      EXPECT_EQ(OwnerOf(file), (Owner{kNodeUser, kNodeUser + 1, 06750})) << tool.name;
      if (linked) {
        EXPECT_EQ(LinkText(node.dir / "squish.cfg"), "repo/squish.cfg");
      }
      EXPECT_EQ(TempFilesIn(node), std::vector<std::string>{});
    }
  }
}

TEST(ToolOwner, WhenTheOwnerCannotBeKeptTheCopyBelongsToTheRunner) {
  for (unsigned user : {kNodeUser, kOtherUser}) {
    if (std::string why = WhyNotAsUser(user, user); !why.empty()) GTEST_SKIP() << why;
  }
  // The node user runs a copy of the tool, on a node in a folder it can reach: the build tree
  // and the temporary folder may lie in a folder of root's own.
  OtherUserDir room(kNodeUser, kNodeUser);
  for (const auto& tool : kTools) {
    const std::string bin = room.Copy(tool.bin);
    if (bin.empty()) GTEST_SKIP() << room.problem();
    ToolNode node(kSquish, "LogFile tools.log\nSquishCfg squish.cfg\n", room.path());
    // The node user may write the folder and read the file, which belongs to someone else.
    ASSERT_EQ(chmod(node.dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chown((node.dir / "squish.cfg").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod((node.dir / "squish.cfg").c_str(), 0644), 0);
    RunResult r = node.RunAs(kNodeUser, kNodeUser, bin);
    EXPECT_EQ(r.exitCode, 0) << tool.name << r.out << r.err;
    EXPECT_EQ(r.out, Cat("\n", tool.report, "\n")) << tool.name;
    EXPECT_EQ(node.Squish(), tool.copy) << tool.name;
    EXPECT_EQ(OwnerOf(node.dir / "squish.cfg"), (Owner{kNodeUser, kNodeUser, 0644})) << tool.name;
  }
}

// What another user can plant must not turn a run by root into a rewrite or a change of owner
// of a file that user could not touch.
TEST(ToolOwner, NothingPlantedByAnotherUserPassesARootRunToAFileOfItsChoice) {
  if (std::string why = WhyNotAsUser(kNodeUser, kNodeUser); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    std::function<void(const ToolNode&)> plant;
    int exitCode;
    std::string message;
    bool victimUnwritten;  // the victim keeps its bytes too (see below)
  };
  const Case cases[] = {
      {"the node user's link to root's file is not followed",
       [](const ToolNode& n) {
         unlink((n.dir / "squish.cfg").c_str());
         ASSERT_EQ(symlink("victim", (n.dir / "squish.cfg").c_str()), 0);
         ASSERT_EQ(lchown((n.dir / "squish.cfg").c_str(), kNodeUser, kNodeUser), 0);
       },
       2, "Error: Cannot open squish.cfg", true},
      {"a link at the temporary name: neither the owner nor the link is passed on",
       [](const ToolNode& n) {
         ASSERT_EQ(chown((n.dir / "squish.cfg").c_str(), kNodeUser, kNodeUser), 0);
         ASSERT_EQ(symlink("victim", (n.dir / "squish.$$$").c_str()), 0);
         ASSERT_EQ(lchown((n.dir / "squish.$$$").c_str(), kNodeUser, kNodeUser), 0);
       },
       2, "Error: cannot delete squish.cfg", false},
      {"a second name of another file at the temporary name: its owner stays",
       [](const ToolNode& n) {
         ASSERT_EQ(chown((n.dir / "squish.cfg").c_str(), kNodeUser, kNodeUser), 0);
         ASSERT_EQ(link((n.dir / "victim").c_str(), (n.dir / "squish.$$$").c_str()), 0);
       },
       2, "Error: cannot delete squish.cfg", false},
  };
  for (const auto& tool : kTools) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool.name) + ": " + c.what);
      ToolNode node(kSquish);
      WriteFile(node.dir / "victim", kSquish);
      ASSERT_EQ(chmod((node.dir / "victim").c_str(), 0600), 0);
      c.plant(node);
      RunResult r = node.Run(tool.bin);
      EXPECT_EQ(r.exitCode, c.exitCode);
      EXPECT_NE(r.out.find("\n" + c.message + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(OwnerOf(node.dir / "victim"), (Owner{0, 0, 0600}));
      // The copy itself is still written through a planted temporary name, as before: only its
      // owner, its permission bits and the replacement stop there.
      if (c.victimUnwritten) {
        EXPECT_EQ(ReadFile(node.dir / "victim"), kSquish);
      }
      EXPECT_EQ(node.Squish(), kSquish);
    }
  }

  // The node user's link to the node user's own file is followed.
  ToolNode node("");
  unlink((node.dir / "squish.cfg").c_str());
  WriteFile(node.dir / "own.cfg", kSquish);
  ASSERT_EQ(chown((node.dir / "own.cfg").c_str(), kNodeUser, kNodeUser), 0);
  ASSERT_EQ(symlink("own.cfg", (node.dir / "squish.cfg").c_str()), 0);
  ASSERT_EQ(lchown((node.dir / "squish.cfg").c_str(), kNodeUser, kNodeUser), 0);
  EXPECT_EQ(node.Run(DUNEL_BIN).exitCode, 0);
  EXPECT_EQ(ReadFile(node.dir / "own.cfg"), kTools[0].copy);
  EXPECT_EQ(OwnerOf(node.dir / "own.cfg").uid, kNodeUser);
}

// A log that the node's user may write but not read cannot tell its line end: it is appended to
// all the same, with this host's.
TEST(ToolLog, ALogThatMayOnlyBeWrittenIsStillAppendedTo) {
  if (std::string why = WhyNotAsUser(kNodeUser, kNodeUser); !why.empty()) GTEST_SKIP() << why;
  OtherUserDir room(kNodeUser, kNodeUser);
  const std::string bin = room.Copy(DUNEL_BIN);
  if (bin.empty()) GTEST_SKIP() << room.problem();
  ToolNode node(";Halbo\r\nEchoArea A x\r\n", "LogFile tools.log\nSquishCfg squish.cfg\n",
                room.path());
  ASSERT_EQ(chmod(node.dir.path().c_str(), 0777), 0);
  const std::string log = node.dir / "tools.log";
  WriteFile(log, "old\r\n");
  ASSERT_EQ(chown(log.c_str(), kNodeUser, kNodeUser), 0);
  ASSERT_EQ(chmod(log.c_str(), 0200), 0);
  RunResult r = node.RunAs(kNodeUser, kNodeUser, bin);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\nREMmed area A\n");
  EXPECT_EQ(node.Squish(), ";Halbo\r\n;_DUNEL_ A x\r\n");
  const std::string p = "  05 Mar 14:03:07 DUNL ";
  EXPECT_EQ(ReadFile(log), "old\r\n\n" + p + "Begin, Dunel 1.01\n" + p + "REMmed area A\n" + p +
                               "End, Dunel 1.01\n");
  EXPECT_EQ(OwnerOf(log), (Owner{kNodeUser, kNodeUser, 0200}));
}
