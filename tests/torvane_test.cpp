// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "toolnode.h"
#include "tools/frame.h"

TEST(TorvaneRule, EveryDisabledLineIsRestoredOnItsOwn) {
  const std::string tag45(45, 'T');
  struct Case {
    std::string in, out;
    bool changed;
    std::string tag;
  };
  const Case cases[] = {
      {";_DUNEL_ A x -$ 1:2/3\n", "EchoArea A x -$ 1:2/3\n", true, "A"},
      {";_dunel_ A x\n", "EchoArea A x\n", true, "A"},
      {" \t;_DuNeL_\tA\tx\n", " \tEchoArea\tA\tx\n", true, "A"},
      {";_DUNEL_ END\n", "EchoArea END\n", true, "END\n"},
      {";_DUNEL_ ", "EchoArea ", true, ""},
      {";_DUNEL_ " + tag45 + " x\n", "EchoArea " + tag45 + " x\n", true, tag45.substr(0, 39)},
      {std::string(";_DUNEL_ A\0B x\n", 15), std::string("EchoArea A\0B x\n", 15), true, "A"},
      {";_DUNEL_X A x\n", ";_DUNEL_X A x\n", false, ""},
      {";_DUNEL_\n", ";_DUNEL_\n", false, ""},
      {";_DUNEL", ";_DUNEL", false, ""},
      {"; _DUNEL_ A x\n", "; _DUNEL_ A x\n", false, ""},
      {";Halbo 1:2/3\n", ";Halbo 1:2/3\n", false, ""},
      {"EchoArea A x\n", "EchoArea A x\n", false, ""},
  };
  for (const auto& c : cases) {
    std::string line = c.in, tag;
    bool changed = TorvaneLine(line.data(), line.size(), &tag);
    EXPECT_EQ(line, c.out) << c.in;
    EXPECT_EQ(changed, c.changed) << c.in;
    if (changed) {
      EXPECT_EQ(tag, c.tag) << c.in;
    }
  }
}

TEST(TorvaneRun, RestoresWithoutMarkerAndReportsEach) {
  ToolNode node(
      "; no marker before either line\n"
      ";_DUNEL_ SU.GENERAL c:\\msg\\general -$ 2:5020/1\n"
      "  ;_dunel_ SU.LOWER c:\\msg\\lower\n"
      ";Halbo 2:5020/1.1\n"
      "EchoArea SU.ACTIVE c:\\msg\\active\n");
  RunResult r = node.Run(TORVANE_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.rfind("\n\nTorvane ver. 1.01", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "\nUnREMmed area SU.GENERAL\n\nUnREMmed area SU.LOWER\n");
  EXPECT_EQ(node.Squish(), Crlf("; no marker before either line\n"
                                "EchoArea SU.GENERAL c:\\msg\\general -$ 2:5020/1\n"
                                "  EchoArea SU.LOWER c:\\msg\\lower\n"
                                ";Halbo 2:5020/1.1\n"
                                "EchoArea SU.ACTIVE c:\\msg\\active\n"));
  EXPECT_EQ(node.Log(), RunLog("TRVN", "Torvane",
                               {"UnREMmed area SU.GENERAL", "UnREMmed area SU.LOWER"}, true));
  EXPECT_FALSE(FileExists(node.dir / "squish.$$$"));
}

// tests/data/tools/input.cfg is a Squish configuration with bare LF and CR LF lines and the
// marker cases that matter; dunel.cfg and torvane.cfg are what each tool must make of it.
TEST(ToolsRoundTrip, DunelThenTorvaneGiveTheConfigurationBack) {
  ToolNode node(ReadFile(DataPath("tools/input.cfg")));
  const std::string afterDunel = ReadFile(DataPath("tools/dunel.cfg"));
  const std::string afterTorvane = ReadFile(DataPath("tools/torvane.cfg"));
  ASSERT_FALSE(afterDunel.empty());

  RunResult r = node.Run(DUNEL_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "\nREMmed area SU.GENERAL\n"
            "\nREMmed area SU.SHORT\n"
            "\nREMmed area TAB.INDENT\n"
            "\nREMmed area A.VERY.LONG.AREA.TAG.OF.FORTY.FIVE.CHAR\n"
            "\nREMmed area END.OF.LINE\n\n"
            "\nREMmed area AFTER.BARE.KEYWORD\n");
  EXPECT_EQ(node.Squish(), afterDunel);

  r = node.Run(DUNEL_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(node.Squish(), afterDunel);

  r = node.Run(TORVANE_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(node.Squish(), afterTorvane);

  r = node.Run(TORVANE_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(node.Squish(), afterTorvane);
  std::vector<std::string> log = node.Log();
  std::vector<std::string> last(log.end() - 3, log.end());
  EXPECT_EQ(last, RunLog("TRVN", "Torvane", {}, true));
}

TEST(ToolsRoundTrip, BinaryBytesNulBytesAndTheEndMarkSurvive) {
  // Only the dropped CRs and the final Ctrl-Z are text-mode effects; every other byte stays.
  std::string binary;
  for (int c = 1; c < 256; ++c) {
    if (c != '\r' && c != '\n' && c != 0x1A) binary.push_back(static_cast<char>(c));
  }
  const std::string body = std::string("; nul \0 inside\n", 15) + binary + "\n" + ";Halbo\n" +
                           std::string("ECHOAREA NUL.AREA \0x\n", 21) + "last";
  std::string onDisk = body;
  // A run of Ctrl-Z at the end (padding of old editors) is only the end mark.
  ToolNode node(onDisk.replace(onDisk.find("\n;Halbo"), 1, "\r\r\n") + "\x1A\x1A\x1A");

  RunResult r = node.Run(DUNEL_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "\nREMmed area NUL.AREA\n");
  std::string disabled = body;
  disabled.replace(disabled.find("ECHOAREA"), 8, ";_DUNEL_");
  EXPECT_EQ(node.Squish(), Crlf(disabled));

  r = node.Run(TORVANE_BIN);
  EXPECT_EQ(r.exitCode, 0);
  std::string restored = body;
  restored.replace(restored.find("ECHOAREA"), 8, "EchoArea");
  EXPECT_EQ(node.Squish(), Crlf(restored));
}
