// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/seenby.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The address is always written with its zone here, since no default address goes along with the
// text.
NodeAddr A(const char* text) {
  NodeAddr a;
  ParseAddress(text, &a);
  return a;
}

// Keeps the given order and all entries, neither sorting nor dropping duplicates, so a test
// decides exactly what FormatAddrLine or AddToSeenAndPath gets.
AddrList List(std::vector<const char*> addrs) {
  AddrList l;
  for (const char* a : addrs) l.items.push_back(A(a));
  return l;
}

struct Forwarded {
  std::string text;  // the cut text, TextLen bytes
  std::string full;
  std::string stripped;
  std::string console;
  AddrList seenBy;
  AddrList pathList;
};

// With the defaults there are no recipients, so this system's own address is the one that
// AddToSeenAndPath has to add.
struct Scenario {
  NodeAddr primary = A("1:100/200");
  std::vector<const char*> recipients;
  std::vector<const char*> addToSeen;
  std::string origin = "My BBS";
  uint16_t pointNet = 0;
};

// Runs the three steps on a copy of `text` in a buffer as large as the message text buffer.
Forwarded Forward(const std::string& text, const Scenario& s = Scenario()) {
  // The zero fill supplies the terminator behind the copied text, so `text` must leave room for it
  // and for a CR that ScanControlLines may add.
  std::vector<char> buf(32000, '\0');
  std::copy(text.begin(), text.end(), buf.begin());
  Forwarded f;
  ControlScan found;
  // Capturing starts before the first step because each of the three steps can print a message; it
  // ends before the EXPECT below, so that a failure report is not swallowed.
  testing::internal::CaptureStdout();
  // The order matters: the scan fills both address lists and `found`, AddToSeenAndPath extends the
  // lists, and BuildTails writes the tails from the results.
  uint32_t len = ScanControlLines(buf.data(), s.primary, &f.seenBy, &f.pathList, &found);
  AddToSeenAndPath(List(s.recipients), s.primary, List(s.addToSeen), &f.seenBy, &f.pathList);
  BuildTails(found, s.origin, s.primary, f.seenBy, f.pathList, s.pointNet, &f.full, &f.stripped);
  f.console = testing::internal::GetCapturedStdout();
  f.text.assign(buf.data(), len);
  // `f.text` is taken by length and would not show a lacking terminator, so the byte at `len` is
  // checked on its own.
  EXPECT_EQ(buf[len], '\0');
  return f;
}

TEST(ScanControlLines, CutsTextAndBuildsTails) {
  // `cut` is what must be left of `text` in the buffer, and `full` is the tail generated to go
  // behind it.
  struct Case {
    const char* name;
    std::string text;
    std::string cut;
    std::string full;
  };
  // Each case runs with recipient 1:300/1 and primary address 1:100/200, so both turn up in the
  // expected SEEN-BY lines. In the first case 100/1, 100/3 and 101/7 are read, 100/200 and 300/1
  // are added, and the numerically sorted result is "100/1 3 200 101/7 300/1": a node in the same
  // net as the one before it is written without the net.
  const Case cases[] = {
      {"origin, SEEN-BY and PATH are read and cut off",
       "Hello\r--- Ed\r * Origin: Far (2:5/6)\rSEEN-BY: 100/1 3 101/7\r\x01PATH: 100/1\r",
       "Hello\r--- Ed\r * Origin: Far (2:5/6)\r",
       "SEEN-BY: 100/1 3 200 101/7 300/1\r\x01PATH: 100/1 200\r"},
      {"no origin and no tear line: both generated, one CR added",
       "Body\r", "Body\r\r",
       "--- Halbo 1.04\r * Origin: My BBS (1:100/200.0)\rSEEN-BY: 100/200 300/1\r"
       "\x01PATH: 100/200\r"},
      {"no CR at all", "Body", "Body\r",
       "--- Halbo 1.04\r * Origin: My BBS (1:100/200.0)\rSEEN-BY: 100/200 300/1\r"
       "\x01PATH: 100/200\r"},
      {"tear line only: origin generated behind the last tear line, the rest dropped",
       "A\r--- one\rB\r---\rSEEN-BY: 9/9\r", "A\r--- one\rB\r---\r",
       " * Origin: My BBS (1:100/200.0)\rSEEN-BY: 100/200 300/1\r\x01PATH: 100/200\r"},
      {"a quoted origin line: only the last counts",
       " * Origin: quoted (1:1/1)\rSEEN-BY: 5/5\rText\r * Origin: real (1:1/2)\rSEEN-BY: 7/7\r",
       " * Origin: quoted (1:1/1)\rSEEN-BY: 5/5\rText\r * Origin: real (1:1/2)\r",
       "SEEN-BY: 7/7 100/200 300/1\r\x01PATH: 100/200\r"},
      {"lower-case or colon-less keywords are not read",
       " * Origin: x (1:1/1)\rseen-by: 5/5\rSEEN-BY 6/6\rSEEN-BY: 7/7\r",
       " * Origin: x (1:1/1)\r", "SEEN-BY: 7/7 100/200 300/1\r\x01PATH: 100/200\r"},
      {"lines end at CR; LF and soft CR runs are skipped",
       "x\r\n\x8d * Origin: y (1:1/1)\r\n\x8dSEEN-BY: 8/8\r\n", "x\r\n\x8d * Origin: y (1:1/1)\r",
       "SEEN-BY: 8/8 100/200 300/1\r\x01PATH: 100/200\r"},
      {"origin at the very end, without CR", "T\r * Origin: z (1:1/1)", "T\r * Origin: z (1:1/1)\r",
       "SEEN-BY: 100/200 300/1\r\x01PATH: 100/200\r"},
      {"a SEEN-BY line before the origin stays text and is not read",
       "SEEN-BY: 4/4\r * Origin: z (1:1/1)\r", "SEEN-BY: 4/4\r * Origin: z (1:1/1)\r",
       "SEEN-BY: 100/200 300/1\r\x01PATH: 100/200\r"},
      {"short SEEN-BY addresses take zone and net from the primary address, not the line before",
       " * Origin: z (1:1/1)\rSEEN-BY: 300/5\rSEEN-BY: 7\r", " * Origin: z (1:1/1)\r",
       "SEEN-BY: 100/7 200 300/1 5\r\x01PATH: 100/200\r"},
      {"PATH ending in this system gets no second copy",
       " * Origin: z (1:1/1)\r\x01PATH: 5/5 100/200\r", " * Origin: z (1:1/1)\r",
       "SEEN-BY: 100/200 300/1\r\x01PATH: 5/5 100/200\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    s.recipients = {"1:300/1"};
    Forwarded f = Forward(c.text, s);
    EXPECT_EQ(f.text, c.cut);
    EXPECT_EQ(f.full, c.full);
    // None of the cases reaches a limit, so nothing may be printed.
    EXPECT_EQ(f.console, "");
  }
}

TEST(BuildTails, OriginTextIsCutToFitTheAddress) {
  Scenario s;
  s.origin = std::string(80, 'o');
  Forwarded f = Forward("x\r", s);
  // 1:100/200.0 has 11 characters, leaving 54 for the origin text.
  std::string expected = " * Origin: " + std::string(54, 'o') + " (1:100/200.0)\r";
  // The generated tear line "--- Halbo 1.04" and its CR take 15 characters, so the origin line
  // starts at offset 15.
  EXPECT_EQ(f.full.substr(15, expected.size()), expected);
  // 11 characters of " * Origin: ", 54 of text, 2 of " (", 11 of address and the closing
  // parenthesis make 79; the CR is the extra one.
  EXPECT_EQ(expected.size(), 79u + 1);

  // An empty origin text leaves both blanks around it in place, hence the two in a row.
  s.origin = "";
  f = Forward("x\r", s);
  EXPECT_NE(f.full.find(" * Origin:  (1:100/200.0)\r"), std::string::npos);
}

// One address of net 9999 comes from the message and one from the recipients. Both must be in the
// full tail and neither in the stripped one, while the addresses of net 100 are in both.
TEST(BuildTails, PointNetAddressesOnlyInTheFullTail) {
  Scenario s;
  s.pointNet = 9999;
  s.recipients = {"1:9999/7", "1:100/300"};
  Forwarded f = Forward(" * Origin: z (1:1/1)\rSEEN-BY: 9999/3 100/5\r", s);
  EXPECT_EQ(f.full, "SEEN-BY: 100/5 200 300 9999/3 7\r\x01PATH: 100/200\r");
  EXPECT_EQ(f.stripped, "SEEN-BY: 100/5 200 300\r\x01PATH: 100/200\r");
}

TEST(FormatAddrLine, TwoDimensionalLinesOfAtMost77Characters) {
  AddrList l = List({"1:100/200", "1:100/201", "1:100/300", "1:105/5", "1:105/5.1"});
  std::string out;
  size_t index = 0;
  FormatAddrLine(&out, "SEEN-BY:", 78, l, &index, false, 0);
  EXPECT_EQ(out, "SEEN-BY: 100/200 201 300 105/5\r");
  // The index moves past the skipped point 1:105/5.1 too, so it ends at 5 although four addresses
  // were printed.
  EXPECT_EQ(index, l.count());

  // Zones are not written: the same net/node in two zones prints alike.
  l = List({"1:5/5", "2:5/5"});
  out.clear();
  index = 0;
  FormatAddrLine(&out, "SEEN-BY:", 78, l, &index, false, 0);
  EXPECT_EQ(out, "SEEN-BY: 5/5 5\r");

  // Only points: one line that is the CR alone.
  l = List({"1:5/5.1", "1:5/5.2"});
  out.clear();
  index = 0;
  FormatAddrLine(&out, "SEEN-BY:", 78, l, &index, false, 0);
  EXPECT_EQ(out, "\r");
}

TEST(BuildTails, ManyAddressesWrapIntoSeveralLines) {
  std::string seen = " * Origin: z (1:1/1)\r";
  std::string path;
  // Nodes 1 to 9 give 7 characters each and the later ones 8. The first 120 characters are thus 9
  // * 7 + 7 * 8 = 119, which is 16 whole addresses, plus the blank before 1016/17: the cut below
  // does not split an address.
  for (int i = 0; i < 99; ++i) path += " " + std::to_string(1000 + i) + "/" + std::to_string(i + 1);
  seen += "\x01PATH:" + path.substr(0, 120) + "\r\x01PATH:" + path.substr(120, 120) + "\r";
  // 150 nets with two nodes each give 300 addresses, which stays below the 400 that the list
  // takes.
  for (int net = 1; net <= 150; ++net) seen += "SEEN-BY: " + std::to_string(net) + "/1 2\r";
  Forwarded f = Forward(seen);
  size_t lines = 0, pathLines = 0;
  size_t start = 0;
  while (start < f.full.size()) {
    size_t cr = f.full.find('\r', start);
    // This has to be an ASSERT: going on with npos would set `start` to npos + 1, which is 0, and
    // the loop would never end.
    ASSERT_NE(cr, std::string::npos);
    std::string line = f.full.substr(start, cr - start);
    EXPECT_LE(line.size(), 77u) << line;
    bool isPath = line.rfind("\x01PATH: ", 0) == 0;
    EXPECT_TRUE(isPath || line.rfind("SEEN-BY: ", 0) == 0) << line;
    // Every line starts with a full net/node.
    EXPECT_NE(line.find('/'), std::string::npos) << line;
    pathLines += isPath;
    ++lines;
    start = cr + 1;
  }
  EXPECT_GT(pathLines, 1u);
  // Beyond the PATH lines there must be at least two SEEN-BY lines, so both kinds have wrapped.
  EXPECT_GT(lines, pathLines + 1);
  // Both tails must end alike; the last ten characters per PATH line serve as the sample, so four
  // such lines compare 40 characters.
  EXPECT_EQ(f.full.substr(f.full.size() - pathLines * 10), f.stripped.substr(f.stripped.size() - pathLines * 10));
}

TEST(ScanControlLines, LimitsAndTheirMessages) {
  // 401 SEEN-BY addresses: the rest of that line is dropped, every later line logs again.
  std::string text = " * Origin: z (1:1/1)\r";
  // 40 lines of ten fill the list with 400 addresses. The 41st line logs once for all its ten, and
  // the 999/1 line logs again; the third message comes from adding this system to the full list.
  for (int line = 0; line < 41; ++line) {
    text += "SEEN-BY:";
    for (int i = 0; i < 10; ++i) text += Cat(" ", std::to_string(line + 1), "/", std::to_string(i + 1));
    text += "\r";
  }
  text += "SEEN-BY: 999/1\r";
  Forwarded f = Forward(text);
  EXPECT_EQ(f.console, "Error: Too Many nodes in Seen-Bys !\nError: Too Many nodes in Seen-Bys !\n"
                       "Error: Too many nodes to add to seen-by !\n");
  EXPECT_EQ(f.seenBy.count(), 400u);
  // Shortened to 399 before this system went in: the highest addresses are dropped.
  EXPECT_EQ(InAddrList(A("1:100/200"), f.seenBy), 1);

  // 100 PATH addresses: this system is not added.
  text = " * Origin: z (1:1/1)\r";
  for (int line = 0; line < 10; ++line) {
    text += "\x01PATH:";
    for (int i = 0; i < 10; ++i) text += Cat(" ", std::to_string(line + 1), "/", std::to_string(i + 1));
    text += "\r";
  }
  f = Forward(text + "\x01PATH: 7/7\r");
  EXPECT_EQ(f.console, "Error: Too Many nodes in Path !\nError: Cannot add to Path !\n");
  EXPECT_EQ(f.pathList.count(), 100u);
  // The last entry is still the hundredth address read, so neither 7/7 nor this system's address
  // has displaced it.
  EXPECT_TRUE(SameAddress(f.pathList.items.back(), A("1:10/10")));
}

TEST(ScanControlLines, OverlongSeenByLineReadsOnly127Characters) {
  std::string addrs;
  // The loop stops at 29 addresses, 203 characters, well past what is read of one line.
  for (int i = 1; addrs.size() < 200; ++i) addrs += " 5/" + std::to_string(1000 + i);
  Forwarded f = Forward(" * Origin: z (1:1/1)\rSEEN-BY:" + addrs + "\r");
  // 127 characters of " 5/1001 5/1002 ..." (7 each) hold 18 addresses and a blank; 5/1019 on
  // is not read. This system's own address comes on top.
  EXPECT_EQ(f.seenBy.count(), 18u + 1);
  EXPECT_EQ(InAddrList(A("1:5/1018"), f.seenBy), 1);
  EXPECT_EQ(InAddrList(A("1:5/1019"), f.seenBy), 0);
}

TEST(BuildTails, TailStopsGrowingPast1969Characters) {
  Scenario s;
  AddrList seen;
  std::string text = " * Origin: z (1:1/1)\r";
  // 400 addresses in 400 nets: every address carries its net, about 6 per line.
  for (int line = 0; line < 40; ++line) {
    text += "SEEN-BY:";
    for (int i = 0; i < 10; ++i) text += Cat(" ", std::to_string(10000 + line * 10 + i), "/1");
    text += "\r";
  }
  Forwarded f = Forward(text, s);
  // A search instead of a full comparison, because adding this system to a list of 400 prints a
  // message of its own first.
  EXPECT_NE(f.console.find("Too many Seen-by lines !\n"), std::string::npos);
  EXPECT_LE(f.full.size(), kTailSize - 1);
  EXPECT_LE(f.stripped.size(), kTailSize - 1);
}

TEST(ScanControlLines, FullTextWithoutTerminatorGetsItsCr) {
  std::vector<char> buf(32000, 'x');
  // The text is 31998 characters long. The byte behind its terminator holds an 'x', so the scan
  // must write both the CR and a new terminator into the last two bytes.
  buf[31998] = '\0';
  AddrList seen, path;
  ControlScan found;
  EXPECT_EQ(ScanControlLines(buf.data(), A("1:1/1"), &seen, &path, &found), 31999u);
  EXPECT_EQ(buf[31998], '\r');
  EXPECT_EQ(buf[31999], '\0');
}

TEST(MakeAreaLine, TagWithCr) { EXPECT_EQ(MakeAreaLine("FIDO.TEST"), "AREA:FIDO.TEST\r"); }

}  // namespace
