// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include "addrtext.h"

namespace {

// Checks how address text becomes zone, net, node and point, how short forms are completed, and
// how addresses compare, sort, search and print. Many tests walk a table and compare results
// through Text(), which prints the parts unsigned, so a wrapped -1 shows as 65535. A() builds the
// inputs and references from four numbers in the order zone, net, node, point. The list tests
// depend on two rules: parsing completes an entry from the one before it, and searching needs the
// order that SortAddrList sets up.
NodeAddr A(uint16_t zone, uint16_t net, uint16_t node, uint16_t point) {
  NodeAddr a;
  a.zone = zone;
  a.net = net;
  a.node = node;
  a.point = point;
  return a;
}

// Only the low 16 bits survive: 99999 - 65536 = 34463, and 4294967297 is 2^32 + 1, which leaves 1.
// A sign must touch its digits, so "- 5" gives 0, and leading zeros do not mean octal: "00080" is
// 80.
TEST(ParseNumber16, ReadsLikeTheCConversionAndWrapsTo16Bits) {
  struct Case {
    const char* text;
    uint16_t value;
  } cases[] = {
      {"470", 470}, {"  12", 12},     {"\t+7x", 7},      {"-1", 65535}, {"65536", 0},
      {"65537", 1}, {"99999", 34463}, {"abc", 0},        {"", 0},       {"12abc", 12},
      {"- 5", 0},   {"00080", 80},    {"4294967297", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, ParseNumber16(c.text)) << "text: \"" << c.text << "\"";
  }
}

TEST(ParseAddress, MissingPartsAreZero) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"3:470/80.1", "3:470/80.1"},
      {"3:470/80", "3:470/80.0"},
      {"470/80", "0:470/80.0"},
      {"80", "0:80/0.0"},  // no colon, no slash: the number is the net
      {"470/80.5", "0:470/80.5"},
      {"", "0:0/0.0"},
      {"abc", "0:0/0.0"},
      {"3:", "3:0/0.0"},
      {"65535:65536/1.-1", "65535:0/1.65535"},
      {"2:5/7.1 rest", "2:5/7.1"},  // the point ends at the blank
      {":470/80", "470:0/0.0"},     // leading separators are skipped, as strtok does
  };
  for (const Case& c : cases) {
    // Starting from 9s shows that missing parts are written as 0: a part left untouched would
    // print as 9.
    NodeAddr a = A(9, 9, 9, 9);
    ParseAddress(c.text, &a);
    EXPECT_EQ(c.want, Text(a)) << "text: \"" << c.text << "\"";
  }
}

TEST(ParseAddressWord, TakesTheFirstWordOnlyAndCutsItAt79Characters) {
  NodeAddr a;
  ParseAddressWord("2:5/7.3 9:9/9.9", &a);
  EXPECT_EQ("2:5/7.3", Text(a));
  // Reuses `a` on purpose: zone 2 and point 3 of the call before must not survive.
  ParseAddressWord("5/7", &a);
  EXPECT_EQ("0:5/7.0", Text(a));

  // 79 characters hold "2:" and 77 zeros: the net 12 and the node 5 behind them are cut off.
  std::string longWord = "2:" + std::string(77, '0') + "12/5";
  ParseAddressWord(longWord, &a);
  EXPECT_EQ("2:0/0.0", Text(a));
  // The same address within 79 characters is read whole.
  std::string fits = "2:" + std::string(70, '0') + "12/5";
  // 2 + 70 + 4 = 76 characters, so the cut at 79 takes nothing away.
  ParseAddressWord(fits, &a);
  EXPECT_EQ("2:12/5.0", Text(a));
}

TEST(ParseRelAddress, CompletesShortFormsFromTheReference) {
  // Point 7 in the reference would betray an inherited point: "81" must give 3:470/81.0. A lone
  // number is the node here, even behind a zone ("3:80" gives 3:470/80.0), while ParseAddress
  // takes it as the net. The node comes from the reference only when a dot leads: "." gives node
  // 80, but empty text gives node 0.
  const NodeAddr ref = A(3, 470, 80, 7);
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"3:470/80.1", "3:470/80.1"}, {"2:5/7", "2:5/7.0"},     {"470/80", "3:470/80.0"},
      {"81", "3:470/81.0"},  // the point is never inherited
      {"80.1", "3:470/80.1"},       {".3", "3:470/80.3"},     {"471/1", "3:471/1.0"},
      {"3:80", "3:470/80.0"},       {"4:81.2", "4:470/81.2"}, {"", "3:470/0.0"},
      {"x", "3:470/0.0"},           {".", "3:470/80.0"},
      // Shapes off the usual ones read as the general rules read them.
      {"1/2/3", "3:1/2.0"},         {"1:2:3/4", "1:2/4.0"},   {"70000/1", "3:4464/1.0"},
      {"1/", "3:1/0.0"},            {"1:2/3.4.5", "1:2/3.4"}, {"1:2/3.", "1:2/3.0"},
      {"5x", "3:470/5.0"},          {"+5", "3:470/5.0"},      {"-1", "3:470/65535.0"},
      {"\t7/8", "3:7/8.0"},
  };
  for (const Case& c : cases) {
    NodeAddr a;
    ParseRelAddress(c.text, &a, ref);
    EXPECT_EQ(c.want, Text(a)) << "text: \"" << c.text << "\"";
  }
}

TEST(ParseAddrList, EachAddressIsCompletedFromTheOneBeforeIt) {
  AddrList list;
  // ".2" takes 3:470/80 from the entry before it, "81" takes 3:470, "471/1" takes only zone 3, and
  // ".4" then belongs to 3:471/1.
  EXPECT_EQ(0, ParseAddrList("3:470/80.1 .2 81 471/1 .4", A(3, 470, 80, 0), 10, &list));
  EXPECT_EQ("3:470/80.1 3:470/80.2 3:470/81.0 3:471/1.0 3:471/1.4", Text(list));

  // A second text is appended; its first address is completed from the given reference again.
  EXPECT_EQ(0, ParseAddrList("  90   .1  ", A(2, 5, 0, 0), 10, &list));
  EXPECT_EQ("3:470/80.1 3:470/80.2 3:470/81.0 3:471/1.0 3:471/1.4 2:5/90.0 2:5/90.1", Text(list));
}

TEST(ParseAddrList, StopsAtTheCapacityAndSaysSo) {
  const NodeAddr ref = A(1, 2, 0, 0);
  AddrList list;
  EXPECT_EQ(0, ParseAddrList("1 2", ref, 2, &list)) << "filling the list exactly is no overflow";
  EXPECT_EQ(2u, list.count());
  // The capacity limits the whole list, not what one call adds, so a single address is already too
  // many here. The entries from the earlier call stay as they were.
  EXPECT_EQ(1, ParseAddrList("3", ref, 2, &list)) << "a full list takes nothing more";
  EXPECT_EQ("1:2/1.0 1:2/2.0", Text(list));

  AddrList three;
  EXPECT_EQ(1, ParseAddrList("1 2 3", ref, 2, &three));
  EXPECT_EQ("1:2/1.0 1:2/2.0", Text(three));

  AddrList blanks;
  EXPECT_EQ(0, ParseAddrList("    ", ref, 2, &blanks));
  EXPECT_EQ(0, ParseAddrList("", ref, 2, &blanks));
  EXPECT_EQ(0u, blanks.count());
  EXPECT_EQ(0, ParseAddrList("   ", ref, 0, &blanks)) << "no token: no overflow even at capacity 0";
}

TEST(ParseAddrList, TenThousandAddressesKeepTheFirstOnes) {
  std::string text;
  for (int i = 1; i <= 10000; ++i) text += std::to_string(i) + " ";
  AddrList list;
  EXPECT_EQ(1, ParseAddrList(text, A(2, 5, 0, 0), 128, &list));
  // Stops the test on a wrong count, because front() and back() must not be called on an empty
  // list.
  ASSERT_EQ(128u, list.count());
  EXPECT_EQ("2:5/1.0", Text(list.items.front()));
  EXPECT_EQ("2:5/128.0", Text(list.items.back()));
}

TEST(CompareAddress, OrdersFieldByFieldUnsigned) {
  struct Case {
    NodeAddr a, b;
    int want;
  } cases[] = {
      {A(1, 1, 1, 0), A(2, 0, 0, 0), -1},        {A(2, 5, 1, 0), A(2, 5, 1, 1), -1},
      {A(2, 5, 1, 1), A(2, 5, 1, 0), 1},         {A(2, 5, 1, 1), A(2, 5, 1, 1), 0},
      {A(2, 40000, 0, 0), A(2, 32767, 9, 9), 1}, {A(2, 5, 1, 65535), A(2, 5, 2, 0), -1},
      {A(0, 0, 0, 1), A(0, 0, 1, 0), -1},
  };
  // Each pair is also compared the other way round, which must flip the sign. Net 40000 against
  // 32767 catches a signed comparison, where 40000 would turn into -25536 and sort first.
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, CompareAddress(c.a, c.b)) << Text(c.a) << " vs " << Text(c.b);
    EXPECT_EQ(-c.want, CompareAddress(c.b, c.a)) << Text(c.b) << " vs " << Text(c.a);
    EXPECT_EQ(c.want == 0 ? 1 : 0, SameAddress(c.a, c.b)) << Text(c.a) << " vs " << Text(c.b);
  }
}

TEST(SortAndSearch, SearchNeedsASortedList) {
  AddrList list;
  ParseAddrList("2:5/9 2:5/9 3:1/1.65535 2:40000/1 2:5/1.1 2:5/1 1:1/1", A(0, 0, 0, 0), 20, &list);
  const NodeAddr key = A(1, 1, 1, 0);
  // The key stands last in the list although it sorts first, so a search that trusts the order
  // looks for it at the wrong end.
  EXPECT_EQ(0, InAddrList(key, list)) << "an unsorted list can hide an entry that is there";

  // Sorting does not merge duplicates: 2:5/9.0 stays in the list twice.
  SortAddrList(&list);
  EXPECT_EQ("1:1/1.0 2:5/1.0 2:5/1.1 2:5/9.0 2:5/9.0 2:40000/1.0 3:1/1.65535", Text(list));
  for (const NodeAddr& a : list.items) EXPECT_EQ(1, InAddrList(a, list)) << Text(a);
  // The three misses fall between two entries, behind the last one and before the first one.
  EXPECT_EQ(0, InAddrList(A(2, 5, 2, 0), list));
  EXPECT_EQ(0, InAddrList(A(9, 9, 9, 9), list));
  EXPECT_EQ(0, InAddrList(A(0, 0, 0, 0), list));
  // Only the first `count` entries are searched.
  EXPECT_EQ(0, InAddrList(A(3, 1, 1, 65535), list, 6));
  EXPECT_EQ(0, InAddrList(key, list, 0));

  AddrList empty;
  SortAddrList(&empty);
  EXPECT_EQ(0, InAddrList(key, empty));
}

// A sorted list with entries added at its end, few or many, in any order: the same as a full
// sort.
TEST(SortAddrList, EntriesAddedBehindASortedListGoIntoTheirPlaces) {
  for (size_t added : {0u, 1u, 5u, 32u, 33u, 200u}) {
    AddrList list;
    // Nodes 0, 3 and so on up to 297 are distinct and rising, so this part is in order whatever
    // its points are.
    for (uint16_t n = 0; n < 100; ++n) list.items.push_back(A(2, 5000, n * 3, n % 3 == 0));
    for (size_t i = 0; i < added; ++i) {
      // Scatters the nodes over 0 to 319, beginning 0, 239, 158. Even entries go to net 4000 and
      // belong before the whole sorted part; odd ones belong among its entries or behind them.
      auto n = static_cast<uint16_t>((i * 7919) % 320);
      list.items.push_back(A(2, i % 2 ? 5000 : 4000, n, 0));
    }
    std::vector<NodeAddr> want = list.items;
    std::sort(want.begin(), want.end(),
              [](const NodeAddr& a, const NodeAddr& b) { return CompareAddress(a, b) < 0; });
    SortAddrList(&list);
    // Must hold before the loop, which indexes both lists by the size of `want`.
    ASSERT_EQ(list.items.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(Text(list.items[i]), Text(want[i])) << added << " added, entry " << i;
    }
  }
}

// Unlike Text(), FormatAddress shows the fields as signed: 65535 prints as -1 and 32768 as -32768,
// while 32767 is the largest value that stays positive.
TEST(FormatAddress, PrintsSigned16BitFieldsAndAlwaysThePoint) {
  EXPECT_EQ("3:470/80.0", FormatAddress(A(3, 470, 80, 0)));
  EXPECT_EQ("2:5/7.1", FormatAddress(A(2, 5, 7, 1)));
  EXPECT_EQ("-1:32767/-32768.-1", FormatAddress(A(65535, 32767, 32768, 65535)));
}

}  // namespace
