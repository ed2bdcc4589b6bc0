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
  EXPECT_EQ(node.Squish(),
            "; no marker before either line\n"
            "EchoArea SU.GENERAL c:\\msg\\general -$ 2:5020/1\n"
            "  EchoArea SU.LOWER c:\\msg\\lower\n"
            ";Halbo 2:5020/1.1\n"
            "EchoArea SU.ACTIVE c:\\msg\\active\n");
  EXPECT_EQ(node.Log(), RunLog("TRVN", "Torvane",
                               {"UnREMmed area SU.GENERAL", "UnREMmed area SU.LOWER"}, true));
  EXPECT_FALSE(FileExists(node.dir / "squish.$$$"));
}

// tests/data/tools/input.cfg is a Squish configuration with bare LF and CR LF lines and the
// marker cases that matter; dunel.cfg and torvane.cfg are what each tool must make of it, each
// line with the line end it had.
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
  // Only the final Ctrl-Z is a text-mode effect; every other byte stays, each CR among them.
  std::string binary;
  for (int c = 1; c < 256; ++c) {
    if (c != '\n' && c != 0x1A) binary.push_back(static_cast<char>(c));
  }
  std::string body = std::string("; nul \0 inside\n", 15) + binary + "\n" + ";Halbo\n" +
                     std::string("ECHOAREA NUL.AREA \0x\n", 21) + "last";
  body.replace(body.find("\n;Halbo"), 1, "\r\r\n");
  // A run of Ctrl-Z at the end (padding of old editors) is only the end mark.
  ToolNode node(body + "\x1A\x1A\x1A");

  RunResult r = node.Run(DUNEL_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "\nREMmed area NUL.AREA\n");
  std::string disabled = body;
  disabled.replace(disabled.find("ECHOAREA"), 8, ";_DUNEL_");
  EXPECT_EQ(node.Squish(), disabled);

  r = node.Run(TORVANE_BIN);
  EXPECT_EQ(r.exitCode, 0);
  std::string restored = body;
  restored.replace(restored.find("ECHOAREA"), 8, "EchoArea");
  EXPECT_EQ(node.Squish(), restored);
}

namespace {

enum class Ends { Lf, CrLf, Mixed };

// `text` with its newlines as the line ends of a file: all LF, all CR LF, or CR LF on every
// second line, as a file edited on both systems has them.
std::string WithEnds(const std::string& text, Ends ends) {
  std::string out;
  size_t line = 0;
  for (char c : text) {
    if (c == '\n' && (ends == Ends::CrLf || (ends == Ends::Mixed && line++ % 2 == 1))) {
      out.push_back('\r');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The tosser on this host takes a CR before the LF for part of the line, so the tools must
// write each line back with the line end it has: a CR LF line stays CR LF, an LF line LF, and
// the changed keyword is the only difference. Dunel then Torvane give the file back byte for
// byte, but for a keyword in another case. The rules see each line without its CRs.
TEST(ToolsRoundTrip, EachLineKeepsItsLineEnd) {
  std::string addresses, links;
  while (addresses.size() < 1500) addresses += " 2:5020/1." + std::to_string(addresses.size());
  while (links.size() < 3000) links += " 2:5020/" + std::to_string(links.size());
  struct Case {
    const char* what;
    std::string squish, dunel;
    std::vector<std::string> reports;  // Dunel's tags
    std::string torvane = "";          // empty: the file as it was
  };
  const Case cases[] = {
      {"flagged and plain areas, and a path at the end of a line",
       ";Halbo 2:5020/1.1\nEchoArea A c:\\msg\\a -$ 2:5020/1\nEchoArea B c:\\msg\\b\n"
       "Compress /home/fido/compress.cfg\n",
       ";Halbo 2:5020/1.1\n;_DUNEL_ A c:\\msg\\a -$ 2:5020/1\nEchoArea B c:\\msg\\b\n"
       "Compress /home/fido/compress.cfg\n",
       {"A"}},
      {"a last line without a line end",
       ";Halbo\nEchoArea LAST x",
       ";Halbo\n;_DUNEL_ LAST x",
       {"LAST"}},
      {"an area line that ends after its tag: the tag brings the LF, never the CR",
       ";Halbo\nEchoArea END\n",
       ";Halbo\n;_DUNEL_ END\n",
       {"END\n"}},
      {"an indented area line",
       "; indented\n;Halbo\n \t EchoArea\tIND\tx\n",
       "; indented\n;Halbo\n \t ;_DUNEL_\tIND\tx\n",
       {"IND"}},
      {"the keyword in other cases",
       ";Halbo\nECHOAREA UP x\n;halbo\nechoarea LOW y\n",
       ";Halbo\n;_DUNEL_ UP x\n;halbo\n;_DUNEL_ LOW y\n",
       {"UP", "LOW"},
       ";Halbo\nEchoArea UP x\n;halbo\nEchoArea LOW y\n"},
      {"lines longer than the read, one whose CR falls right behind a piece",
       ";Halbo" + addresses + "\nEchoArea LONG x" + links + "\n; " + std::string(1021, 'c') + "\n",
       ";Halbo" + addresses + "\n;_DUNEL_ LONG x" + links + "\n; " + std::string(1021, 'c') + "\n",
       {"LONG"}},
      {"CRs that end no line stay where they stand, in the keyword too and after the last line",
       "Origin a\rb\n;Halbo\nEcho\rArea CR x\n\r\r",
       "Origin a\rb\n;Halbo\n;_DU\rNEL_ CR x\n\r\r",
       {"CR"}},
  };
  for (const Case& c : cases) {
    for (Ends ends : {Ends::Lf, Ends::CrLf, Ends::Mixed}) {
      SCOPED_TRACE(std::string(c.what) + (ends == Ends::Lf     ? " (LF)"
                                          : ends == Ends::CrLf ? " (CR LF)"
                                                               : " (mixed)"));
      const std::string squish = WithEnds(c.squish, ends);
      ToolNode node(squish);
      RunResult r = node.Run(DUNEL_BIN);
      EXPECT_EQ(r.exitCode, 0);
      std::string disabled, restored;
      for (const std::string& tag : c.reports) {
        disabled += "\nREMmed area " + tag + "\n";
        restored += "\nUnREMmed area " + tag + "\n";
      }
      EXPECT_EQ(r.out, disabled);
      EXPECT_EQ(node.Squish(), WithEnds(c.dunel, ends));

      r = node.Run(TORVANE_BIN);
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, restored);
      EXPECT_EQ(node.Squish(), c.torvane.empty() ? squish : WithEnds(c.torvane, ends));
      EXPECT_EQ(ReadFile(node.dir / "tools.log").find('\r'), std::string::npos);
    }
  }
}
