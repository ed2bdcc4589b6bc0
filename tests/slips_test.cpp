// SPDX-License-Identifier: GPL-2.0-or-later
// Slips in the Squish configuration, as Halbo and Dunel say them: markers that look right and
// count for nothing, and area lines that an interrupted mail run left commented out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "toolnode.h"

namespace {

std::string NearMiss(int line, const std::string& shown, const std::string& area) {
  return "Warning: line " + std::to_string(line) + " of squish.cfg is not a ;Halbo marker (\"" +
         shown + "\"): area " + area +
         " after it is not flagged, and Squish's export sends it to all its links, private mail "
         "included";
}

std::string NotYet(const std::string& area) {
  std::string base = area;
  for (char& c : base) c = static_cast<char>(c - 'A' + 'a');
  return "Area " + area + " has no message base at " + base +
         " yet: it appears with the area's first toss";
}

std::string Left(int line, const std::string& area) {
  return "Warning: line " + std::to_string(line) + " of squish.cfg: area " + area +
         " is still commented out by Dunel (;_DUNEL_)";
}

// Halbo's console: each line, then done.
std::string HalboOut(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out + "\ndone.\n";
}

// Dunel's console: each message after a line break.
std::string DunelOut(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "\n" + l + "\n";
  return out;
}

// The log lines, without their prefix, that the last run of the program `name` (log tag `tag`)
// appended to tools.log.
std::vector<std::string> LastRun(const ToolNode& node, const std::string& tag,
                                 const std::string& name) {
  std::vector<std::string> log = node.Log();
  size_t begin = log.size();
  while (begin > 0 && log[begin - 1].find("Begin, " + name) == std::string::npos) --begin;
  std::vector<std::string> lines;
  for (size_t i = begin; i + 1 < log.size(); ++i) lines.push_back(log[i].substr(tag.size() + 11));
  return lines;
}

// Line numbers count from 1; the Outbound line is line 1.
const char* const kSquish =
    "Outbound out\n"
    "; Halbo 3\n"                            // 2: a near miss before SLIP
    "EchoArea SLIP slip -$ 2:5020/3 2:5020/4\n"
    ";Halbo: 3\n"                            // 4: two near misses before one area,
    "; a comment between\n"
    ";Halbo, 3\n"                            // 6: each said
    "EchoArea GLUE glue -$ 4\n"
    ";Halbo 3 ; the real one\n"              // 8
    "; Halbo 4\n"                            // 9: a marker is pending already: unsaid
    "EchoArea REAL real -$ 4\n"              // 10: flagged
    ";HALBO: 3\n"                            // 11: mended by the marker after it: unsaid
    ";Halbo 3\n"
    "EchoArea MENDED mended -$ 4\n"          // 13: flagged
    ";Halboo 3\n"                            // 14: another word
    "EchoArea OTHER other -$ 4\n"
    "; Halbo 3\n";                           // 16: no area after it

TEST(Slips, HalboAndDunelSayTheSameNearMissesAndDoWhatTheyDidBefore) {
  ToolNode node(kSquish, "Address 2:5020/1\nLogFile tools.log\nSquishCfg squish.cfg\n");
  const std::vector<std::string> slips = {NearMiss(2, "; Halbo", "SLIP"),
                                          NearMiss(4, ";Halbo:", "GLUE"),
                                          NearMiss(6, ";Halbo,", "GLUE")};

  RunResult h = node.Run(HALBO_BIN);
  EXPECT_EQ(0, h.exitCode);
  std::vector<std::string> halbo = slips;
  for (const char* area : {"REAL", "MENDED"}) {
    halbo.push_back(std::string("Processing area ") + area);
    halbo.push_back(NotYet(area));
  }
  EXPECT_EQ(HalboOut(halbo), h.out);
  EXPECT_EQ(halbo, LastRun(node, "HLBO", "Halbo"));
  EXPECT_EQ(kSquish, node.Squish());

  RunResult d = node.Run(DUNEL_BIN);
  EXPECT_EQ(0, d.exitCode);
  std::vector<std::string> dunel = slips;
  dunel.push_back("REMmed area REAL");
  dunel.push_back("REMmed area MENDED");
  EXPECT_EQ(DunelOut(dunel), d.out);
  EXPECT_EQ(dunel, LastRun(node, "DUNL", "Dunel"));
  std::string disabled = kSquish;
  for (const char* area : {"EchoArea REAL", "EchoArea MENDED"}) {
    disabled.replace(disabled.find(area), 8, ";_DUNEL_");
  }
  EXPECT_EQ(disabled, node.Squish());
}

// A run cut between Dunel and Torvane: Halbo names every line left commented out and torvane;
// after Torvane the next run is the one before the cut.
TEST(Slips, AreaLinesLeftCommentedOutAreNamedUntilTorvaneRestoresThem) {
  ToolNode node(kSquish, "Address 2:5020/1\nLogFile tools.log\nSquishCfg squish.cfg\n");
  RunResult before = node.Run(HALBO_BIN);
  ASSERT_EQ(0, node.Run(DUNEL_BIN).exitCode);

  RunResult cut = node.Run(HALBO_BIN);
  EXPECT_EQ(0, cut.exitCode);
  // The marker before REAL now waits for the next EchoArea line, as the area list always read
  // it: OTHER, which Squish exports too (a copy twice, never none).
  std::vector<std::string> lines = {
      NearMiss(2, "; Halbo", "SLIP"),
      NearMiss(4, ";Halbo:", "GLUE"),
      NearMiss(6, ";Halbo,", "GLUE"),
      Left(10, "REAL"),
      Left(13, "MENDED"),
      "Warning: run torvane to restore these 2 area lines: until then Squish puts their mail "
      "into the bad-messages area, and Halbo does not forward them",
      "Processing area OTHER",
      NotYet("OTHER")};
  EXPECT_EQ(HalboOut(lines), cut.out);
  EXPECT_EQ(lines, LastRun(node, "HLBO", "Halbo"));

  ASSERT_EQ(0, node.Run(TORVANE_BIN).exitCode);
  EXPECT_EQ(kSquish, node.Squish());
  EXPECT_EQ(before.out, node.Run(HALBO_BIN).out);
}

// The line named is the file's own: a line read in pieces counts once, CR LF ends a line.
TEST(Slips, TheLineNamedIsTheFilesLine) {
  const std::string squish = "Outbound out\r\n; " + std::string(2500, 'x') +
                             "\r\n\t;\tHalbo 3\r\nEchoArea A a 4\r\n";
  ToolNode node(squish);
  const std::string said = NearMiss(3, "; Halbo", "A");
  EXPECT_EQ(HalboOut({said}), node.Run(HALBO_BIN).out);
  EXPECT_EQ(DunelOut({said}), node.Run(DUNEL_BIN).out);
  EXPECT_EQ(squish, node.Squish());
}

TEST(Slips, LeftoverLinesAreTheOnesTorvaneRestores) {
  const std::string one =
      "Warning: run torvane to restore this area line: until then Squish puts the area's mail "
      "into the bad-messages area, and Halbo does not forward it";
  struct Case {
    const char* squish;
    std::vector<std::string> want;
  } cases[] = {
      {"Outbound out\n;Halbo\n;_dunel_ ONE one\n", {Left(3, "ONE"), one}},
      // Without a marker before it, indented, tabs: Torvane restores it all the same.
      {"Outbound out\n\t;_DUNEL_\tTAB tab\n", {Left(2, "TAB"), one}},
      // No tag, a longer word, a word inside a line: nothing that Torvane would change.
      {"Outbound out\n;_DUNEL_\n;_DUNEL_X A a\nOrigin ;_DUNEL_ B\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squish);
    ToolNode node(c.squish);
    RunResult r = node.Run(HALBO_BIN);
    EXPECT_EQ(0, r.exitCode);
    EXPECT_EQ(HalboOut(c.want), r.out);
  }
}

}  // namespace
