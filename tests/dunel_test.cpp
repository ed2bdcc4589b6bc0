// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "toolnode.h"
#include "tools/frame.h"

namespace {

// RunDunelRule compares `out` and `tags` as whole vectors, so `out` needs one entry for each entry
// of `in`, changed or not, while `tags` lists only the areas the rule reports.
struct DunelCase {
  const char* name;
  std::vector<std::string> in;
  std::vector<std::string> out;
  std::vector<std::string> tags;
};

// Runs Dunel's rule over the lines as the copy loop does.
void RunDunelRule(const DunelCase& c) {
  // One state serves all lines of a case, because a marker on one line decides what happens to a
  // later one.
  ScanState state = ScanState::Idle;
  std::vector<std::string> out, tags;
  // The line is a copy since DunelLine overwrites it in place. The length goes along with the
  // pointer, so bytes behind a NUL reach the comparison too. ";_DUNEL_" has the same eight
  // characters as "EchoArea", so a disabled line keeps its length.
  for (std::string line : c.in) {
    std::string tag;
    // A line that was disabled before returns false and leaves no tag, although it uses up the
    // marker.
    if (DunelLine(line.data(), line.size(), &state, &tag)) tags.push_back(tag);
    out.push_back(line);
  }
  EXPECT_EQ(out, c.out) << c.name;
  EXPECT_EQ(tags, c.tags) << c.name;
}

}  // namespace

TEST(DunelRule, MarkerArmsAndTheNextAreaLineIsDisabled) {
  const std::string tag45(45, 'T');
  // Blanks, tabs and a NUL end a tag but a newline does not, so "EchoArea B\n" is reported as
  // "B\n". Lines holding a NUL are built with their length, 14 bytes here, or the literal would
  // stop at the NUL. The literals around \xc5 and \xa0 are split because the letters c and A that
  // follow are hex digits and would join the escape.
  const DunelCase cases[] = {
      {"marker then area",
       {";Halbo 2:5020/1.1\n", "EchoArea TEST.AREA c:\\msg\\test -$ 2:5020/1\n"},
       {";Halbo 2:5020/1.1\n", ";_DUNEL_ TEST.AREA c:\\msg\\test -$ 2:5020/1\n"},
       {"TEST.AREA"}},
      {"marker in capitals, alone on its line, indented by a tab",
       {"\t;HALBO\n", "echoarea A x\n"},
       {"\t;HALBO\n", ";_DUNEL_ A x\n"},
       {"A"}},
      {"seven-letter word beginning with the marker does not arm",
       {";Halboo 1:2/3\n", "EchoArea A x\n"},
       {";Halboo 1:2/3\n", "EchoArea A x\n"},
       {}},
      {"marker glued to the addresses does not arm",
       {";Halbo1:2/3\n", "EchoArea A x\n"},
       {";Halbo1:2/3\n", "EchoArea A x\n"},
       {}},
      {"armed across an empty line, a comment and another keyword",
       {";Halbo\n", "\n", "; comment\n", "Origin x\n", "EchoArea A x\n"},
       {";Halbo\n", "\n", "; comment\n", "Origin x\n", ";_DUNEL_ A x\n"},
       {"A"}},
      {"two markers, one area line: disabled once, the next area stays",
       {";Halbo a\n", ";Halbo b\n", "EchoArea A x\n", "EchoArea B x\n"},
       {";Halbo a\n", ";Halbo b\n", ";_DUNEL_ A x\n", "EchoArea B x\n"},
       {"A"}},
      {"a marker with a comment arms; comments on both lines stay",
       {";Halbo 2:5020/3 ; points\n", "EchoArea A x -$ 2:5020/2 ; my uplink\n"},
       {";Halbo 2:5020/3 ; points\n", ";_DUNEL_ A x -$ 2:5020/2 ; my uplink\n"},
       {"A"}},
      {"no marker", {"EchoArea A x\n"}, {"EchoArea A x\n"}, {}},
      {"already disabled: unchanged, unreported, and the marker is used up",
       {";Halbo\n", ";_dunel_ A x\n", "EchoArea B x\n"},
       {";Halbo\n", ";_dunel_ A x\n", "EchoArea B x\n"},
       {}},
      {"indented keyword is overwritten where it stands",
       {";Halbo\n", " \t EchoArea\tA\tx\n"},
       {";Halbo\n", " \t ;_DUNEL_\tA\tx\n"},
       {"A"}},
      {"keyword with its newline is another word: stays armed",
       {";Halbo\n", "EchoArea\n", "EchoAreas A\n", "EchoArea B\n"},
       {";Halbo\n", "EchoArea\n", "EchoAreas A\n", ";_DUNEL_ B\n"},
       {"B\n"}},
      {"tag of 45 characters: the message has 39, the line all 45",
       {";Halbo\n", "EchoArea " + tag45 + " x\n"},
       {";Halbo\n", ";_DUNEL_ " + tag45 + " x\n"},
       {tag45.substr(0, 39)}},
      {"marker inside a line does not arm",
       {"Origin ;Halbo\n", "EchoArea A x\n"},
       {"Origin ;Halbo\n", "EchoArea A x\n"},
       {}},
      {"a NUL byte ends the text the rule sees; the bytes after it stay",
       {";Halbo\n", std::string("EchoArea A\0 x\n", 14)},
       {";Halbo\n", std::string(";_DUNEL_ A\0 x\n", 14)},
       {"A"}},
      {"binary bytes are compared unfolded",
       {";Halbo\n",
        "\xc5"
        "choArea A x\n",
        "EchoArea\xa0"
        "A x\n",
        "EchoArea B\xff x\n"},
       {";Halbo\n",
        "\xc5"
        "choArea A x\n",
        "EchoArea\xa0"
        "A x\n",
        ";_DUNEL_ B\xff x\n"},
       {"B\xff"}},
  };
  for (const auto& c : cases) RunDunelRule(c);
}

TEST(DunelRun, DisablesFlaggedAreasAndReportsEach) {
  // The default configuration name Halbo.cfg finds halbo.cfg.
  ToolNode node(
      ";Halbo 2:5020/1.1\n"
      "EchoArea TEST.AREA c:\\msg\\test -$ 2:5020/1\n"
      ";Halbo\n"
      "EchoArea END.AREA\n");
  RunResult r = node.Run(DUNEL_BIN);
  EXPECT_EQ(r.exitCode, 0);
  // The messages go to standard output and the banner to standard error, so each stream can be
  // compared without the other.
  EXPECT_EQ(r.out, "\nREMmed area TEST.AREA\n\nREMmed area END.AREA\n\n");
  // rfind with position 0 tests the beginning only; the rest of the banner is left open, apart
  // from the empty line that must end it.
  EXPECT_EQ(r.err.rfind("\n\nDunel ver. 1.01", 0), 0u) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - 2), "\n\n");
  EXPECT_EQ(node.Squish(),
            ";Halbo 2:5020/1.1\n"
            ";_DUNEL_ TEST.AREA c:\\msg\\test -$ 2:5020/1\n"
            ";Halbo\n"
            ";_DUNEL_ END.AREA\n");
  // The tag at the end of its line brings the newline along: an empty line follows.
  EXPECT_EQ(ReadFile(node.dir / "tools.log"),
            "\n"
            "  05 Mar 14:03:07 DUNL Begin, Dunel 1.01\n"
            "  05 Mar 14:03:07 DUNL REMmed area TEST.AREA\n"
            "  05 Mar 14:03:07 DUNL REMmed area END.AREA\n\n"
            "  05 Mar 14:03:07 DUNL End, Dunel 1.01\n");
  // The node must hold no file of this name once the run is over.
  EXPECT_FALSE(FileExists(node.dir / "squish.$$$"));
}

// After the first run the marker is followed by the disabled line of A. That line uses up the
// marker again, so B stays enabled; otherwise each further run would disable one more area.
TEST(DunelRun, SecondRunChangesNothingButStillReplacesTheFile) {
  ToolNode node(";Halbo\nEchoArea A x\nEchoArea B y\n");
  ASSERT_EQ(node.Run(DUNEL_BIN).exitCode, 0);
  const std::string once = node.Squish();
  struct stat before, after;
  ASSERT_EQ(stat((node.dir / "squish.cfg").c_str(), &before), 0);

  RunResult r = node.Run(DUNEL_BIN);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(node.Squish(), once);
  ASSERT_EQ(stat((node.dir / "squish.cfg").c_str(), &after), 0);
  // A file rewritten in place would keep its inode number.
  EXPECT_NE(before.st_ino, after.st_ino) << "the copy takes the original's place";
  std::vector<std::string> log = node.Log();
  // The log grows from run to run. A run with nothing to report adds three lines: an empty one,
  // Begin and End.
  std::vector<std::string> second(log.end() - 3, log.end());
  EXPECT_EQ(second, RunLog("DUNL", "Dunel", {}, true));
}

TEST(DunelRun, LinesLongerThanTheReadPassThroughInPieces) {
  // Lengths around the 1023-character read, a long marker line whose area still follows it,
  // and a long area line that changes in its first piece only.
  std::string in, out;
  // With its newline a line has len + 1 bytes: 1022 fills one read exactly, 1023 leaves the
  // newline alone in a second piece, and 2046 does the same after two full reads.
  for (size_t len : {1022u, 1023u, 1024u, 2046u, 2047u, 5000u}) {
    std::string line = "; " + std::string(len - 2, 'x') + "\n";
    in += line;
    out += line;
  }
  // The marker line exceeds one read, so its second piece, which is only the rest of the
  // addresses, must not disarm the rule before the area line comes.
  std::string addresses;
  while (addresses.size() < 1500) addresses += " 2:5020/1." + std::to_string(addresses.size());
  std::string links;
  while (links.size() < 3000) links += " 2:5020/" + std::to_string(links.size());
  in += ";Halbo" + addresses + "\nEchoArea LONG.AREA c:\\msg\\long" + links + "\n";
  out += ";Halbo" + addresses + "\n;_DUNEL_ LONG.AREA c:\\msg\\long" + links + "\n";
  in += std::string(1023, 'y');  // the last line has no newline
  // These 1023 bytes fill the last read exactly, and the copy must not gain a newline at its end.
  out += std::string(1023, 'y');

  ToolNode node(in);
  RunResult r = node.Run(DUNEL_BIN);
  EXPECT_EQ(r.exitCode, 0);
  // The area line comes in several pieces but is reported once, as only the first one holds the
  // keyword.
  EXPECT_EQ(r.out, "\nREMmed area LONG.AREA\n");
  EXPECT_EQ(node.Squish(), out);
}
