// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/arealist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addrtext.h"
#include "halbo/config.h"
#include "testutil.h"

namespace {

// tag|path|passThru|baseType|primary|marks|links
std::string Describe(const AreaRec& a) {
  // One string for the whole record lets a single comparison cover every field and shows the
  // complete area when one differs. Text always writes the point, so a node without one appears as
  // 3:470/76.0.
  return a.tag + "|" + a.path + "|" + std::to_string(a.passThru) + "|" +
         std::to_string(a.baseType) + "|" + Text(a.primary) + "|" + Text(a.markList) + "|" +
         Text(a.linkList);
}

// Settings belongs to the whole process, so it is reset before and after each test. The address
// 3:470/76 set here completes the short addresses in the cases below, and it is the primary
// address of an area without -p.
class AreaListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    ParseAddress("3:470/76", &Settings.Address);
  }
  void TearDown() override { ResetSettings(); }

  // Writes `squish` as the Squish configuration and collects every flagged area; what went to
  // standard output lands in *console.
  std::vector<std::string> Areas(const std::string& squish, std::string* console = nullptr) {
    // The file is written anew on each call, so one test can run many configurations one after the
    // other.
    Settings.SquishCfg = dir_ / "squish.cfg";
    WriteFile(Settings.SquishCfg, squish);
    std::vector<std::string> areas;
    AreaRec area;
    testing::internal::CaptureStdout();
    // Only the first call passes true, which starts the reader on the new file; the following
    // calls continue from where it stands until the result is no longer 0.
    for (bool first = true; NextFlaggedArea(&area, first) == 0; first = false) {
      areas.push_back(Describe(area));
      if (areas.size() > 100) break;  // a reader that never ends
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (console != nullptr) *console = out;
    return areas;
  }

  TempDir dir_;
};

TEST_F(AreaListTest, MarkerAndOptionRules) {
  using V = std::vector<std::string>;
  // `want` lists one Describe text for each flagged area, in file order; an empty list says that
  // no area is flagged.
  struct Case {
    const char* name;
    // A std::string can carry a NUL byte. The case that needs one gives its length, 27, because a
    // plain literal would end at the NUL: 9 bytes for the marker line, 12 up to the path, the NUL,
    // and 5 behind it.
    std::string squish;
    V want;
  } cases[] = {
      {"addresses are completed from the area's own address, then from the one before",
       ";Halbo 80 81.1 .2\nEchoArea TAG c:\\msg\\tag 77 76\n",
       V{"TAG|c:\\msg\\tag\\|0|1|3:470/76.0|3:470/80.0 3:470/81.1 3:470/81.2|3:470/76.0 "
         "3:470/77.0"}},
      {"an EchoArea line without a marker is passed over", "EchoArea A a 1\n;Halbo\nEchoArea B b\n",
       V{"B|b\\|0|1|3:470/76.0||"}},
      {"marker words in any case, exactly ;Halbo",
       ";HALBO 1\nEchoArea A a\n;halbo 2\nechoarea B b\n;Halbo: 3\nEchoArea C c\n"
       ";Halbos 4\nECHOAREA D d\n; Halbo 5\nEchoArea E e\n",
       V{"A|a\\|0|1|3:470/76.0|3:470/1.0|", "B|b\\|0|1|3:470/76.0|3:470/2.0|"}},
      {"the keyword must be exactly EchoArea", ";Halbo 1\nEchoAreas X x\nEchoArea Y y\n",
       V{"Y|y\\|0|1|3:470/76.0|3:470/1.0|"}},
      {"one marker flags one area", ";Halbo 1\nEchoArea A a\nEchoArea B b\n",
       V{"A|a\\|0|1|3:470/76.0|3:470/1.0|"}},
      {"a pending marker waits for the next EchoArea line and is not replaced",
       ";Halbo 5\n\n; comment\nRouteTo 1:1/1\n;Halbo 9\n;_DUNEL_ OLD old 1\nEchoArea NEW new 2\n",
       V{"NEW|new\\|0|1|3:470/76.0|3:470/5.0|3:470/2.0"}},
      {"a marker at the end gives nothing", "EchoArea A a\n;Halbo 1\n", V{}},
      {"a marker followed by other lines only gives nothing", ";Halbo 1\nNetArea N n\n; x\n", V{}},
      {"options: -0, -$ and -p; other letters and a capital P are passed over",
       ";Halbo 9 .1\nEchoArea OPT base -0 -$ -x -P9:9/9 - -p2:5/7 8 .1\n",
       V{"OPT|base|1|2|2:5/7.0|2:5/9.0 2:5/9.1|2:5/8.0 2:5/8.1"}},
      {"-p is a complete address whose missing parts are 0", ";Halbo\nEchoArea P p -p5/7 8\n",
       V{"P|p\\|0|1|0:5/7.0||0:5/8.0"}},
      {"a dash after the first link is part of the links", ";Halbo\nEchoArea L l -$ 1 -0 2\n",
       V{"L|l|0|2|3:470/76.0||3:470/0.0 3:470/1.0 3:470/2.0"}},
      {"the tag is cut to 39 characters", ";Halbo\nEchoArea " + std::string(45, 'T') + " t\n",
       V{std::string(39, 'T') + "|t\\|0|1|3:470/76.0||"}},
      {"tabs are blanks", ";Halbo\t2\n\tEchoArea\tTAB\tp\t-$\t1\t\n",
       V{"TAB|p|0|2|3:470/76.0|3:470/2.0|3:470/1.0"}},
      {"a *.MSG path that ends in a backslash keeps it", ";Halbo\nEchoArea M c:\\m\\ 1\n",
       V{"M|c:\\m\\|0|1|3:470/76.0||3:470/1.0"}},
      {"no path and no links", ";Halbo\nEchoArea T\n;Halbo\nEchoArea\n",
       V{"T||0|1|3:470/76.0||", "||0|1|3:470/76.0||"}},
      {"CR LF lines", ";Halbo 1\r\nEchoArea A a 2\r\n",
       V{"A|a\\|0|1|3:470/76.0|3:470/1.0|3:470/2.0"}},
      {"binary bytes are only words", ";Halbo 1\n\xff\xfe junk\nEchoArea A\xff a\n",
       V{"A\xff|a\\|0|1|3:470/76.0|3:470/1.0|"}},
      {"a NUL byte ends the line", std::string(";Halbo 1\nEchoArea A a\0 2 3\n", 27),
       V{"A|a\\|0|1|3:470/76.0|3:470/1.0|"}},
      {"Ctrl-Z ends the file",
       ";Halbo 1\n\x1a"
       "EchoArea A a\n",
       V{}},
      {"a line over 1,023 characters comes in pieces, each a line of its own",
       ";Halbo 1\n" + std::string(1023, ' ') + "EchoArea PIECE p\n",
       V{"PIECE|p\\|0|1|3:470/76.0|3:470/1.0|"}},
  };
  for (const Case& c : cases) {
    std::string console;
    // The name goes with the failure message, since the loop continues after a mismatch and the
    // values alone do not tell which case failed.
    EXPECT_EQ(c.want, Areas(c.squish, &console)) << c.name;
    // Silence is part of the rules: junk lines, other keywords and markers without an area bring
    // no message.
    EXPECT_EQ("", console) << c.name;
  }
}

// Each line with a comment or with words that are no address gives the area of the same line
// without them; only the skipped words are reported.
TEST_F(AreaListTest, CommentsAndWordsThatAreNoAddressesLeaveTheLineAsWithoutThem) {
  // Six characters longer than a stored tag, so the area and the warning must both show the cut
  // form.
  const std::string tag45(45, 'T');
  // Builds the exact line expected on standard output. Where a case joins several, the marker's
  // words come first and those of the EchoArea line after them, each group in written order.
  auto warn = [](const std::string& word, const std::string& tag) {
    return "Warning: '" + word + "' in the line of area " + tag + " is not an address, skipped\n";
  };
  // `squish` and `clean` must give the same area `want`, but only `squish` may print, and then
  // exactly `console`. In "2:5020/2 fido:net/node 3" the skipped word is no reference, so 3 still
  // becomes 2:5020/3.
  struct Case {
    const char* name;
    std::string squish, clean, want, console;
  } cases[] = {
      {"a comment after the links",
       ";Halbo\nEchoArea A /var/spool/fido/a -$ 2:5020/2 ; my uplink\n",
       ";Halbo\nEchoArea A /var/spool/fido/a -$ 2:5020/2\n",
       "A|/var/spool/fido/a|0|2|3:470/76.0||2:5020/2.0", ""},
      {"a comment after the marker's addresses",
       ";Halbo 2:5020/3 ; points\nEchoArea P p -$ 2:5020/2 3\n",
       ";Halbo 2:5020/3\nEchoArea P p -$ 2:5020/2 3\n",
       "P|p|0|2|3:470/76.0|2:5020/3.0|2:5020/2.0 2:5020/3.0", ""},
      {"a comment word glued to its text, digits and all", ";Halbo 1 ;2 3\nEchoArea A a 4 ;5 6\n",
       ";Halbo 1\nEchoArea A a 4\n", "A|a\\|0|1|3:470/76.0|3:470/1.0|3:470/4.0", ""},
      {"a comment right after the marker word", ";Halbo ;points 1\nEchoArea A a 2\n",
       ";Halbo\nEchoArea A a 2\n", "A|a\\|0|1|3:470/76.0||3:470/2.0", ""},
      {"a comment where the options stand: no option behind it counts",
       ";Halbo\nEchoArea A a ; -$ -0 1\n", ";Halbo\nEchoArea A a\n", "A|a\\|0|1|3:470/76.0||", ""},
      {"a comment among the options", ";Halbo\nEchoArea A a -$ ;-0 -p1:2/3 4\n",
       ";Halbo\nEchoArea A a -$\n", "A|a|0|2|3:470/76.0||", ""},
      {"words without a digit are skipped and are no reference for the next address",
       ";Halbo uplink 2:5020/3 hub\nEchoArea A a -$ 2:5020/2 fido:net/node 3 my.uplink\n",
       ";Halbo 2:5020/3\nEchoArea A a -$ 2:5020/2 3\n",
       "A|a|0|2|3:470/76.0|2:5020/3.0|2:5020/2.0 2:5020/3.0",
       warn("uplink", "A") + warn("hub", "A") + warn("fido:net/node", "A") +
           warn("my.uplink", "A")},
      {"a skipped first word leaves the area's own address as the first reference",
       ";Halbo\nEchoArea A a -p2:5/7 -$ x:y/z 8\n", ";Halbo\nEchoArea A a -p2:5/7 -$ 8\n",
       "A|a|0|2|2:5/7.0||2:5/8.0", warn("x:y/z", "A")},
      {"the warning names the tag as stored, cut to 39 characters",
       ";Halbo\nEchoArea " + tag45 + " t 1 hub\n", ";Halbo\nEchoArea " + tag45 + " t 1\n",
       tag45.substr(0, 39) + "|t\\|0|1|3:470/76.0||3:470/1.0", warn("hub", tag45.substr(0, 39))},
      {"a comment before the skipped words: nothing to report",
       ";Halbo 1 ; two three\nEchoArea A a 2 ; four\n", ";Halbo 1\nEchoArea A a 2\n",
       "A|a\\|0|1|3:470/76.0|3:470/1.0|3:470/2.0", ""},
      {"tag and path are taken as written, even when they begin with ';'",
       ";Halbo\nEchoArea ;T ;p -$ 1 ; c\n", ";Halbo\nEchoArea ;T ;p -$ 1\n",
       ";T|;p|0|2|3:470/76.0||3:470/1.0", ""},
  };
  for (const Case& c : cases) {
    std::string console;
    EXPECT_EQ(std::vector<std::string>{c.want}, Areas(c.squish, &console)) << c.name;
    EXPECT_EQ(c.console, console) << c.name;
    // The second run shows that the expected area really is that of the line without comments and
    // skipped words. Areas replaces the text in `console`, so nothing from the first run remains.
    EXPECT_EQ(std::vector<std::string>{c.want}, Areas(c.clean, &console)) << c.name;
    EXPECT_EQ("", console) << c.name;
  }
}

TEST_F(AreaListTest, WordsWithADigitKeepTheirParsing) {
  // 80, .1, a full address, and odd forms: a net without node, a digit among letters, a sign, a
  // ';' inside a word.
  std::string console;
  // The links are listed sorted, not as written. 5020/ and x1 both give node 0, and the duplicate
  // is kept; -5 becomes 65536 - 5 = 65531 in 16 bits; 2:5020/2;uplink gives node 2, because a ';'
  // inside a word starts no comment.
  EXPECT_EQ(std::vector<std::string>{"A|a\\|0|1|3:470/76.0|3:470/80.0 3:470/80.1|"
                                     "2:5020/0.0 2:5020/0.0 2:5020/2.0 2:5020/3.1 2:5020/65531.0"},
            Areas(";Halbo 80 .1\nEchoArea A a 2:5020/3.1 5020/ x1 -5 2:5020/2;uplink\n", &console));
  // One digit in a word is enough to keep it from being reported as no address.
  EXPECT_EQ("", console);
}

TEST_F(AreaListTest, MarkerWordsAreJudgedOnlyWhenTheirAreaIsBuilt) {
  // Skipped words take no room: 30 addresses and a name fill the marker list without overflow.
  std::string marks, want;
  // "hub" stands in the middle, behind 15. If it used up one of the 30 places, address 30 would be
  // lost and the overflow message would appear in the console.
  for (int i = 1; i <= 30; ++i) {
    marks += Cat(" ", std::to_string(i), i == 15 ? " hub" : "");
    want += Cat(i == 1 ? "" : " ", "3:470/", std::to_string(i), ".0");
  }
  std::string console;
  EXPECT_EQ(std::vector<std::string>{"FULL|f\\|0|1|3:470/76.0|" + want + "|"},
            Areas(";Halbo" + marks + "\nEchoArea FULL f\n;Halbo never used\n", &console));
  // The trailing marker has no area: its word is never reported.
  EXPECT_EQ("Warning: 'hub' in the line of area FULL is not an address, skipped\n", console);
}

// Each list is one longer than its limit: 31 addresses for 30 places in the marker, 129 for 128 in
// the links. Too many addresses cost the surplus, not the area.
TEST_F(AreaListTest, TooManyAddressesKeepTheFirstOnesAndTheAreaIsDelivered) {
  std::string marks, links;
  // Written from high to low so that the result tells whether the list is cut before it is sorted:
  // the last one written, 1, is missing. Sorting first would have dropped 31 instead.
  for (int i = 31; i >= 1; --i) marks += Cat(" ", std::to_string(i));
  for (int i = 129; i >= 1; --i) links += Cat(" ", std::to_string(i));
  std::string console;
  auto areas = Areas(";Halbo" + marks + "\nEchoArea MANY many" + links + "\n", &console);
  // One message for each overfull list, the marker's first.
  EXPECT_EQ(
      "Error: Too Many Addresses in ;HALBO line !\nError: Too Many Addresses in Echoarea line !\n",
      console);
  // An assertion that ends the test, because areas[0] is read below.
  ASSERT_EQ(1u, areas.size());
  // The first 30 and 128 written are kept (31 and 129 down to 2), then sorted.
  std::string wantMarks, wantLinks;
  for (int i = 2; i <= 31; ++i)
    wantMarks += Cat(i == 2 ? "" : " ", "3:470/", std::to_string(i), ".0");
  for (int i = 2; i <= 129; ++i)
    wantLinks += Cat(i == 2 ? "" : " ", "3:470/", std::to_string(i), ".0");
  EXPECT_EQ("MANY|many\\|0|1|3:470/76.0|" + wantMarks + "|" + wantLinks, areas[0]);
}

// The links take 48,894 characters, far more than the 1,023 that the reader takes at a time. The
// first piece already overfills the link list, which gives the single message; the later pieces
// hold only numbers and are passed over like other lines without a keyword.
TEST_F(AreaListTest, TenThousandLinksOnOneLine) {
  std::string links;
  for (int i = 1; i <= 10000; ++i) links += Cat(" ", std::to_string(i));
  std::string console;
  auto areas =
      Areas(";Halbo 1\nEchoArea BIG big -$" + links + "\n;Halbo\nEchoArea NEXT next\n", &console);
  EXPECT_EQ("Error: Too Many Addresses in Echoarea line !\n", console);
  ASSERT_EQ(2u, areas.size());
  // Compares only the beginning, where the lowest links stand after sorting; position 0 means that
  // the text starts with it.
  EXPECT_EQ(0u, areas[0].find("BIG|big|0|2|3:470/76.0|3:470/1.0|3:470/1.0 3:470/2.0 "));
  // Shows that the reader finds its way back after the long line: the next marker still flags its
  // area, and no links are carried over.
  EXPECT_EQ("NEXT|next\\|0|1|3:470/76.0||", areas[1]);
}

// A path field holds 143 characters. With -$ the path is stored as written, so 143 fit and 144 do
// not. Without it the added backslash counts: 142 + 1 = 143 fits, while 143 + 1 = 144 is refused.
// A refusal prints its message, and reading goes on with the next marked area.
TEST_F(AreaListTest, APathTooLongForItsFieldRefusesTheArea) {
  const std::string squish143(143, 's'), squish144(144, 's');
  const std::string msg142(142, 'm'), msg143(143, 'm');
  std::string console;
  auto areas =
      Areas(";Halbo\nEchoArea SQ1 " + squish143 + " -$\n;Halbo\nEchoArea SQ2 " + squish144 +
                " -$ 1\nEchoArea AFTER after\n;Halbo\nEchoArea MSG1 " + msg142 +
                "\n;Halbo\nEchoArea MSG2 " + msg143 + "\n;Halbo\nEchoArea END e\n",
            &console);
  EXPECT_EQ("Error: Path too long in area SQ2 !\nError: Path too long in area MSG2 !\n", console);
  // The refused area uses up its marker: the line after it is not flagged.
  EXPECT_EQ((std::vector<std::string>{"SQ1|" + squish143 + "|0|2|3:470/76.0||",
                                      "MSG1|" + msg142 + "\\|0|1|3:470/76.0||",
                                      "END|e\\|0|1|3:470/76.0||"}),
            areas);
}

// Areas has already read up to the first result that is not 0. One more call without a restart
// must give 1 again instead of an area or a failure.
TEST_F(AreaListTest, AfterTheLastAreaTheReaderStaysClosed) {
  ASSERT_EQ(1u, Areas(";Halbo\nEchoArea A a\n").size());
  AreaRec area;
  EXPECT_EQ(1, NextFlaggedArea(&area, false));
}

// Starting on the null device gives 1, the same result as a file without areas, and not the exit
// that a missing file causes.
TEST_F(AreaListTest, TheNullDeviceHasNoAreas) {
  AreaRec area;
  EXPECT_EQ(1, NextFlaggedArea(&area, true));  // the default SquishCfg is NUL
}

// EXPECT_EXIT runs the call in a child process, as the reader ends the process itself instead of
// returning a code; the tests that follow are not affected. The file gone.cfg is never created in
// the temporary folder.
TEST_F(AreaListTest, AnUnreadableSquishConfigurationEndsTheRunWithCode2) {
  Settings.SquishCfg = dir_ / "gone.cfg";
  AreaRec area;
  EXPECT_EXIT(NextFlaggedArea(&area, true), testing::ExitedWithCode(2), "");
}

}  // namespace
