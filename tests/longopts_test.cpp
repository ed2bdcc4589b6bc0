// SPDX-License-Identifier: GPL-2.0-or-later
// --help and --version of the three programs, run for real on a node: what they print, their
// exit code, and that they touch nothing; every other argument that looks like them keeps the
// answer it had before.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"
#include "toolnode.h"

namespace {

struct Program {
  const char* bin;
  const char* version;      // what --version prints
  const char* usageStart;   // the first line of --help
  const char* defaultName;  // the configuration read without -c
  const char* manPage;
};
const Program kPrograms[] = {
    {HALBO_BIN, "halbo 1.04\n", "Usage: halbo [-c<config>]\n", "halbo.cfg", "halbo(1)"},
    {DUNEL_BIN, "dunel 1.01\n", "Usage: dunel [-c<config>]\n", "Halbo.cfg", "dunel(1)"},
    {TORVANE_BIN, "torvane 1.01\n", "Usage: torvane [-c<config>]\n", "Halbo.cfg", "torvane(1)"},
};

// A node that every program would change if it ran: Halbo would create its outbound and write
// its log, the tools would rewrite the Squish configuration and write the log.
const char* const kHalboCfg = "LogFile node.log\nSquishCfg squish.cfg\nOutbound out\n";
const char* const kSquish = "Address 2:5/7\n;Halbo 8\nEchoArea A base -$ 8\n;_DUNEL_ B b 8\n";

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(LongOptions, VersionAndHelpPrintOnStandardOutputAndTouchNothing) {
  for (const Program& p : kPrograms) {
    for (const char* option : {"--version", "--help"}) {
      SCOPED_TRACE(std::string(p.bin) + " " + option);
      ToolNode node(kSquish, kHalboCfg);
      RunResult r = node.Run(p.bin, {option});
      EXPECT_EQ(0, r.exitCode);
      EXPECT_EQ("", r.err);  // no banner
      if (std::string(option) == "--version") {
        EXPECT_EQ(p.version, r.out);
      } else {
        EXPECT_EQ(0u, r.out.find(p.usageStart)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("-c<config>")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(std::string(p.defaultName) + " is read")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(p.manPage)) << r.out;
        EXPECT_EQ('\n', r.out.back());
      }
      // No log, no outbound, no temporary file, the Squish configuration as it was.
      EXPECT_EQ((std::vector<std::string>{"halbo.cfg", "squish.cfg"}), Names(node.dir));
      EXPECT_EQ(kSquish, node.Squish());
    }
  }
}

// Only the exact arguments count, and only alone; everything else is answered as before.
TEST(LongOptions, EveryOtherArgumentKeepsItsAnswer) {
  const std::string invalid = "\nInvalid parameter on command line !\n\n";
  const std::vector<std::vector<std::string>> rejected = {
      {"-h"},
      {"-?"},
      {"-v"},
      {"-V"},
      {"--HELP"},
      {"--Version"},
      {"-help"},
      {"--versions"},
      {"--help="},
      {"--help "},
      {"--"},
      {"--help", "--version"},
      {"--version", "x"},
      {"x", "--help"},
      {"-c", "--help"},
  };
  for (const Program& p : kPrograms) {
    for (const auto& args : rejected) {
      std::string shown;
      for (const std::string& a : args) shown += "[" + a + "] ";
      SCOPED_TRACE(std::string(p.bin) + " " + shown);
      ToolNode node(kSquish, kHalboCfg);
      RunResult r = node.Run(p.bin, args);
      EXPECT_EQ(1, r.exitCode);
      EXPECT_EQ(invalid, r.out);
      EXPECT_EQ("", r.err);
      EXPECT_EQ((std::vector<std::string>{"halbo.cfg", "squish.cfg"}), Names(node.dir));
    }
    // Behind -c the words are a file name like any other.
    ToolNode node(kSquish, kHalboCfg);
    RunResult r = node.Run(p.bin, {"-c--help"});
    EXPECT_EQ(1, r.exitCode) << p.bin;
    EXPECT_EQ("\n--help not found !\n\n", r.out) << p.bin;
    EXPECT_NE("", r.err) << p.bin;  // the banner: the command line was accepted
  }
}
