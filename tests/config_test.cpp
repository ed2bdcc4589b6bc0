// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/textfile.h"
#include "testutil.h"
#include "addrtext.h"

namespace {

bool IsDirectoryOnDisk(const std::string& path) {
  return std::filesystem::is_directory(path);
}

// One setting of the record as text, for tables of cases.
std::string Field(const std::string& name) {
  std::string s;
  if (name == "Address") return Text(Settings.Address);
  if (name == "PointNet") return std::to_string(Settings.PointNet);
  if (name == "MaxPkt") return std::to_string(Settings.MaxPkt);
  if (name == "Origin") return Settings.Origin;
  if (name == "LogFile") return Settings.LogFile;
  if (name == "SquishCfg") return Settings.SquishCfg;
  if (name == "KillRemapped") return Settings.KillRemapped ? "1" : "0";
  if (name == "AddToSeen") {
    for (const NodeAddr& a : Settings.AddToSeen.items) s += (s.empty() ? "" : " ") + Text(a);
  } else if (name == "Password") {
    for (const PasswordEntry& e : Settings.Password) {
      std::string pw;
      for (char c : e.password) pw += c == '\0' ? '~' : c;  // zero bytes shown as ~
      s += (s.empty() ? "" : " ") + Text(e.addr) + "=" + pw;
    }
  } else if (name == "Remap") {
    for (const RemapEntry& e : Settings.Remap) {
      s += (s.empty() ? "" : "|") + std::to_string(e.point) + "=" + e.name;
    }
  } else if (name == "Outbound") {
    for (const OutboundEntry& e : Settings.Outbound) {
      s += (s.empty() ? "" : " ") + e.path + "@" + std::to_string(e.zone);
    }
  }
  return s;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }

  std::string P(const std::string& name) const { return dir_ / name; }

  // Writes `text` as the own configuration, reads it and returns what went to standard output.
  std::string ReadOwn(const std::string& text) {
    WriteFile(P("halbo.cfg"), text);
    testing::internal::CaptureStdout();
    ReadConfig(P("halbo.cfg"), CfgKind::Own);
    return testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
};

TEST_F(ConfigTest, Defaults) {
  EXPECT_EQ("", ReadOwn(""));
  EXPECT_EQ("0:0/0.0", Field("Address"));
  EXPECT_FALSE(Settings.addressSet);
  EXPECT_EQ("0", Field("PointNet"));
  EXPECT_EQ("", Field("AddToSeen"));
  EXPECT_EQ("", Field("Origin"));
  EXPECT_EQ("NUL", Field("LogFile"));
  EXPECT_EQ("", Field("Outbound"));
  EXPECT_EQ("", Field("Password"));
  EXPECT_EQ("256", Field("MaxPkt"));
  EXPECT_EQ("", Field("Remap"));
  EXPECT_EQ("NUL", Field("SquishCfg"));
  EXPECT_EQ("0", Field("KillRemapped"));
}

TEST_F(ConfigTest, KeywordsOfTheOwnFile) {
  struct Case {
    const char* config;
    const char* field;
    const char* want;
  } cases[] = {
      {"Address 3:470/80\n", "Address", "3:470/80.0"},
      {"ADDRESS 3:470/80.1 9:9/9\n", "Address", "3:470/80.1"},
      {"\taddress\t2:5/7\t\n", "Address", "2:5/7.0"},
      {"Address\nAddress 2:5/7\n", "Address", "2:5/7.0"},  // a line without a value sets nothing
      {"Address 3:470/80\nAddress 2:5/7\n", "Address", "3:470/80.0"},
      {"PointNet 5\npointnet 7\n", "PointNet", "7"},
      {"PointNet x\n", "PointNet", "0"},
      {"PointNet 5\nPointNet\n", "PointNet", "5"},
      {"MaxPkt 10\nMAXPKT 20\n", "MaxPkt", "20"},
      {"MaxPkt none\n", "MaxPkt", "0"},
      {"MaxPkt\n", "MaxPkt", "256"},
      {"MaxPkt 70000\n", "MaxPkt", "4464"},
      {"Origin   My  BBS, Somewhere   ; the comment\n", "Origin", "My  BBS, Somewhere"},
      {"Origin A\nOrigin B\n", "Origin", "B"},
      {"Origin A\nOrigin   \n", "Origin", "A"},
      {"Origin a;b\n", "Origin", "a"},
      {"LogFile C:\\LOG\\halbo.log second\n", "LogFile", "C:\\LOG\\halbo.log"},
      {"LogFile a.log\nLogfile b.log\n", "LogFile", "b.log"},
      {"Address 3:470/80\nAddToSeen 81 .1   2:5/7\n", "AddToSeen", "3:470/81.0 3:470/81.1 2:5/7.0"},
      {"AddToSeen 81\nAddress 3:470/80\nAddToSeen 82\n", "AddToSeen", "0:0/81.0 3:470/82.0"},
      {"AddToSeen   \n", "AddToSeen", ""},
      {"Address 3:470/80\nPassword 81 secret\n", "Password", "3:470/81.0=secret~~"},
      {"Address 3:470/80\nPassword 81 longpassword\n", "Password", "3:470/81.0=longpass"},
      {"Password 2:5/7 abcdefgh\nPassword 2:5/8 x\n", "Password",
       "2:5/8.0=x~~~~~~~ 2:5/7.0=abcdefgh"},
      {"Password 81\n", "Password", ""},
      {"Password\n", "Password", ""},
      {"Remap 12   John    Doe   \n", "Remap", "12=John Doe"},
      {"Remap 12\tJohn\tDoe\n", "Remap", "12=John Doe"},
      {"Remap 12\n", "Remap", ""},
      {"Remap 12 \n", "Remap", ""},
      {"Remap 12  \n", "Remap", "12="},  // a name of blanks only is an empty name
      {"Remap\n", "Remap", ""},
      {"Remap x Some One\n", "Remap", "0=Some One"},
      {"Remap 1 First\nRemap 2 Second ; comment\n", "Remap", "2=Second|1=First"},
      {"KillRemapped\n", "KillRemapped", "1"},
      {"killremapped yes\n", "KillRemapped", "1"},
      // Comments: "%" or ";" first, ";" anywhere; blanks before ";" leave no keyword.
      {"% Address 1:1/1\n; Address 2:2/2\n   ; Address 3:3/3\nAddress 4:4/4 ; x\n", "Address",
       "4:4/4.0"},
  };
  for (const Case& c : cases) {
    ResetSettings();
    ReadOwn(c.config);
    EXPECT_EQ(c.want, Field(c.field)) << "config:\n" << c.config;
  }
}

TEST_F(ConfigTest, CutsTextToTheFieldSizes) {
  std::string origin(100, 'o');
  std::string log(200, 'l');
  ReadOwn("Origin " + origin + "\nLogFile " + log + "\nRemap 3 " + std::string(30, 'a') + " " +
          std::string(30, 'b') + "\n");
  EXPECT_EQ(std::string(79, 'o'), Settings.Origin);
  EXPECT_EQ(std::string(143, 'l'), Settings.LogFile);
  // The first 35 characters of the name count: 30 a, a blank and 4 b.
  EXPECT_EQ("3=" + std::string(30, 'a') + " bbbb", Field("Remap"));
}

TEST_F(ConfigTest, UnknownKeywordsAreNamedOnlyInTheOwnFile) {
  WriteFile(P("squish.cfg"), "Bogus 1\nEchoArea X x\nRemap 1 Nobody\nKillRemapped\n");
  WriteFile(P("kibra.cfg"), "Other 2\nAddress 1:1/1\nOutbound " + P("kout") +
                                "\nOrigin Kibra\nRemap 5 Some Body\n");
  std::string out = ReadOwn("Bogus  value\n  %foo bar\nSquishCfg " + P("squish.cfg") +
                            "\nKibraCfg " + P("kibra.cfg") + "\nUnknown\n");
  EXPECT_EQ("Unknown config line: Bogus\nUnknown config line: %foo\nUnknown config line: Unknown\n",
            out);
  // The Kibra file gives its Remap line only; the Squish file gives no Remap or KillRemapped.
  EXPECT_EQ("5=Some Body", Field("Remap"));
  EXPECT_EQ("0", Field("KillRemapped"));
  EXPECT_EQ("0:0/0.0", Field("Address"));
  EXPECT_EQ("", Field("Outbound"));
  EXPECT_EQ("", Field("Origin"));
  EXPECT_FALSE(FileExists(P("kout")));
}

TEST_F(ConfigTest, FirstAddressWinsWhereverItStands) {
  WriteFile(P("squish.cfg"), "Address 2:5/7\nAddress 2:5/8\n");
  // Own line first: it wins, the Squish lines are skipped silently.
  EXPECT_EQ("", ReadOwn("Address 3:470/80\nSquishCfg " + P("squish.cfg") + "\n"));
  EXPECT_EQ("3:470/80.0", Field("Address"));

  // SquishCfg first: the Squish file's first line wins and the own line is an unknown one.
  ResetSettings();
  EXPECT_EQ("Unknown config line: Address\n",
            ReadOwn("SquishCfg " + P("squish.cfg") + "\nAddress 3:470/80\n"));
  EXPECT_EQ("2:5/7.0", Field("Address"));
}

TEST_F(ConfigTest, LaterOwnLinesOverrideTheSquishFileAndListsAddUp) {
  WriteFile(P("squish.cfg"),
            "Address 3:470/80\nPointNet 1\nOrigin Squish\nLogFile squish.log\nMaxPkt 1\n"
            "AddToSeen 1\nPassword 2 sq\n");
  ReadOwn("PointNet 9\nSquishCfg " + P("squish.cfg") +
          "\nPointNet 2\nOrigin Own\nMaxPkt 2\nAddToSeen 3\nPassword 4 own\n");
  EXPECT_EQ("2", Field("PointNet"));
  EXPECT_EQ("Own", Field("Origin"));
  EXPECT_EQ("squish.log", Field("LogFile"));  // the own file has no LogFile after SquishCfg
  EXPECT_EQ("2", Field("MaxPkt"));
  EXPECT_EQ("3:470/1.0 3:470/3.0", Field("AddToSeen"));
  EXPECT_EQ("3:470/4.0=own~~~~~ 3:470/2.0=sq~~~~~~", Field("Password"));
  EXPECT_EQ(P("squish.cfg"), Field("SquishCfg"));
}

TEST_F(ConfigTest, EachSquishCfgLineReadsItsFileAndTheLastNameStays) {
  WriteFile(P("one.cfg"),
            "Origin one\nSquishCfg " + P("missing.cfg") + "\nKibraCfg " + P("missing.cfg") + "\n");
  WriteFile(P("two.cfg"), "PointNet 2\n");
  ReadOwn("SquishCfg " + P("one.cfg") + "\nSquishCfg " + P("two.cfg") + "\n");
  // The nested SquishCfg and KibraCfg lines of one.cfg are skipped: nesting is one level deep.
  EXPECT_EQ("one", Field("Origin"));
  EXPECT_EQ("2", Field("PointNet"));
  EXPECT_EQ(P("two.cfg"), Field("SquishCfg"));
}

TEST_F(ConfigTest, AConfigurationThatNamesItselfIsReadOnceMore) {
  std::string self = P("halbo.cfg");
  std::string out = ReadOwn("Bogus\nOrigin Mine\nSquishCfg " + self + "\nKibraCfg " + self +
                            "\nRemap 7 Me\nPointNet 4\n");
  // The second reading, as the Squish file, stops at the nesting and names nothing unknown; the
  // third, as the Kibra file, adds the Remap line once more.
  EXPECT_EQ("Unknown config line: Bogus\n", out);
  EXPECT_EQ(self, Field("SquishCfg"));
  EXPECT_EQ("Mine", Field("Origin"));
  EXPECT_EQ("4", Field("PointNet"));
  EXPECT_EQ("7=Me|7=Me", Field("Remap"));
}

TEST_F(ConfigTest, AddToSeenHoldsTwentyAddressesAndReportsEachLineThatOverflows) {
  std::string fifteen, ten;
  for (int i = 1; i <= 15; ++i) fifteen += Cat(" ", std::to_string(i));
  for (int i = 16; i <= 25; ++i) ten += Cat(" ", std::to_string(i));
  std::string out =
      ReadOwn("Address 2:5/0\nAddToSeen" + fifteen + "\nAddToSeen" + ten + "\nAddToSeen 99\n");
  EXPECT_EQ("Error: Too many addresses in AddToSeen !\nError: Too many addresses in AddToSeen !\n",
            out);
  ASSERT_EQ(20u, Settings.AddToSeen.count());
  EXPECT_EQ("2:5/20.0", Text(Settings.AddToSeen.items.back()));
}

TEST_F(ConfigTest, TenThousandAddressesOnOneLineAreReadInPieces) {
  std::string line = "AddToSeen";
  for (int i = 1; i <= 10000; ++i) line += Cat(" ", std::to_string(i));
  std::string out = ReadOwn("Address 2:5/0\n" + line + "\nOrigin still read\n");
  ASSERT_EQ(20u, Settings.AddToSeen.count());
  EXPECT_EQ("2:5/20.0", Text(Settings.AddToSeen.items.back()));
  EXPECT_EQ("still read", Settings.Origin);
  // The first piece overflows the list; every later piece of 245 characters is a line of its
  // own whose first word is no keyword.
  const std::string overflow = "Error: Too many addresses in AddToSeen !\n";
  ASSERT_EQ(0u, out.find(overflow));
  size_t unknown = 0;
  for (size_t pos = overflow.size(); pos < out.size();) {
    size_t end = out.find('\n', pos);
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(0u, out.compare(pos, 21, "Unknown config line: ")) << out.substr(pos, end - pos);
    ++unknown;
    pos = end + 1;
  }
  EXPECT_EQ((line.size() + 244) / 245 - 1, unknown);
}

TEST_F(ConfigTest, OutboundLines) {
  const std::string out = P("OUT");
  std::string text = "Outbound\nOutbound " + out + "\\ 3\nOutbound " + P("OUT2") + " 2\nOutbound " +
                     P("OUT3") + "\nOutbound " + P("OUT4") + " 4\n";
  ReadOwn(text);
  // The first entry lost its trailing backslash and serves every zone (its zone is 0, not 3);
  // a later line without a zone adds nothing.
  EXPECT_EQ(P("OUT4") + "@4 " + P("OUT2") + "@2 " + out + "@0", Field("Outbound"));
  EXPECT_TRUE(IsDirectoryOnDisk(out));
  EXPECT_TRUE(IsDirectoryOnDisk(out + ".sq"));
  EXPECT_FALSE(FileExists(out + ".SQ"));
  // Directories are made for the first entry only.
  EXPECT_FALSE(FileExists(P("OUT2")));
  EXPECT_FALSE(FileExists(P("OUT4")));
}

// The packet folder is Squish's <outbound>.sq; one that exists in another case is the packet
// folder too, and no second one is made beside it.
TEST_F(ConfigTest, TheOutboundLineMakesThePacketFolderOnlyWhereNoneOfItsCasesExists) {
  struct Case {
    std::vector<std::string> before;  // packet folders there before the line is read
    std::vector<std::string> after;   // every folder of the name after it
  } cases[] = {
      {{}, {"out.sq"}},
      {{"out.sq"}, {"out.sq"}},
      {{"out.SQ"}, {"out.SQ"}},
      {{"out.Sq"}, {"out.Sq"}},
      {{"out.SQ", "out.sq"}, {"out.SQ", "out.sq"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.empty() ? std::string("none") : c.before.back());
    TempDir node;
    for (const std::string& name : c.before) std::filesystem::create_directory(node / name);
    ResetSettings();
    ReadOwn("Outbound " + (node / "out") + "\n");
    std::vector<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(node.path())) {
      std::string name = e.path().filename().string();
      if (name != "out") folders.push_back(name);
    }
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.after);
  }
}

TEST_F(ConfigTest, TheFirstOutboundMayComeFromTheSquishFile) {
  WriteFile(P("squish.cfg"), "Outbound " + P("sq") + "\n");
  ReadOwn("SquishCfg " + P("squish.cfg") + "\nOutbound " + P("own") + " 2\nOutbound " + P("x") +
          "\n");
  EXPECT_EQ(P("own") + "@2 " + P("sq") + "@0", Field("Outbound"));
  EXPECT_TRUE(IsDirectoryOnDisk(P("sq.sq")));
  EXPECT_FALSE(FileExists(P("own")));
  EXPECT_FALSE(FileExists(P("x")));
}

TEST_F(ConfigTest, MissingFilesEndTheRunWithCode1) {
  WriteFile(P("kibra.cfg"), "Remap 1 A\n");
  EXPECT_EXIT(ReadConfig(P("none.cfg"), CfgKind::Own), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(ReadOwn("SquishCfg " + P("none.cfg") + "\n"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(ReadOwn("KibraCfg " + P("none.cfg") + "\n"), testing::ExitedWithCode(1), "");
  // A directory is no configuration file either.
  EXPECT_EXIT(ReadConfig(dir_.path(), CfgKind::Own), testing::ExitedWithCode(1), "");
}

std::jmp_buf g_exitJump;
int g_exitCode = -1;

[[noreturn]] void CatchExit(int code) {
  g_exitCode = code;
  std::longjmp(g_exitJump, 1);
}

// ReadConfig with its exit caught. The jump lands in this frame alone, where nothing changes
// between setjmp and longjmp, so no local of a caller's loop can be clobbered by it.
void ReadConfigCatchingExit(const std::string& name) {
  g_exitCode = -1;
  SetExitHook(CatchExit);
  if (setjmp(g_exitJump) == 0) ReadConfig(name, CfgKind::Own);
  SetExitHook(nullptr);
}

TEST_F(ConfigTest, AFileThatCannotBeOpenedEndsTheReadingAtOnce) {
  // The exit is caught so that what was read can be seen: no line after the missing file's.
  const std::string own = P("halbo.cfg");
  const std::string cases[] = {
      "Origin before\nKibraCfg " + P("none.cfg") + "\nOrigin after\nBogus\n",
      "Origin before\nSquishCfg " + P("none.cfg") + "\nOrigin after\nBogus\n",
  };
  for (const std::string& text : cases) {
    ResetSettings();
    WriteFile(own, text);
    testing::internal::CaptureStdout();
    ReadConfigCatchingExit(own);
    EXPECT_EQ(Cat("\n", P("none.cfg"), " not found !\n\n"), testing::internal::GetCapturedStdout())
        << text;
    EXPECT_EQ(1, g_exitCode) << text;
    EXPECT_EQ("before", Settings.Origin) << text;
  }
}

TEST_F(ConfigTest, BinaryBytesAndOverlongLines) {
  std::string text = std::string("Origin ab\0cd\n", 13) + "LogFile \xff\xfe.log\n" +
                     "\xff\x01 x\n" + "Origin " + std::string(300, 'x') + "\n" + "PointNet 3\x1a" +
                     "PointNet 4\nBogus\n";
  std::string out = ReadOwn(text);
  // The 300 x come as a piece of 245 characters (the origin, cut to 79) and a piece of 62 that
  // is a line of its own. Ctrl-Z ends the file.
  EXPECT_EQ("Unknown config line: \xff\x01\nUnknown config line: " + std::string(62, 'x') + "\n",
            out);
  EXPECT_EQ(std::string(79, 'x'), Settings.Origin);
  EXPECT_EQ("\xff\xfe.log", Settings.LogFile);
  EXPECT_EQ(3, Settings.PointNet);
}

TEST(ReadCfgLine, ReadsPiecesTurnsTabsIntoBlanksAndDropsTheNewline) {
  TempDir dir;
  WriteFile(dir / "f", "a\tb\r\n" + std::string(12, 'z') + "\n\nend");
  TextFile* f = TextOpen(dir / "f", TextMode::Read);
  ASSERT_NE(nullptr, f);
  char buf[6];
  std::vector<std::string> lines;
  while (ReadCfgLine(buf, sizeof buf, f)) lines.emplace_back(buf);
  TextClose(f);
  EXPECT_EQ((std::vector<std::string>{"a b", "zzzzz", "zzzzz", "zz", "", "end"}), lines);
}

TEST(StringHelpers, CopiesAreBounded) {
  EXPECT_EQ("abc", CopyBounded("abcdef", 4));
  EXPECT_EQ("ab", CopyBounded("ab", 4));
  EXPECT_EQ("", CopyBounded("abc", 1));
  EXPECT_EQ("abc", CopyExact("abcdef", 3));
  EXPECT_EQ("ab", CopyExact("ab", 3));
  EXPECT_EQ("", CopyExact("ab", 0));
}

TEST(StringHelpers, StripTrailingBackslashRemovesOneSeparator) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"D:\\OUT\\", "D:\\OUT"},  {"OUT\\\\", "OUT\\"}, {"OUT", "OUT"}, {"", ""}, {"\\", ""},
      {"/var/out/", "/var/out"},  // '/' separates directories as well
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    StripTrailingBackslash(&p);
    EXPECT_EQ(c.want, p) << "path: " << c.path;
  }
}

TEST(StringHelpers, NormalizeName) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"John Doe", "John Doe"},
      {"  John   Doe  ", "John Doe"},
      {"\tJohn\t \tDoe\t", "John Doe"},
      {"    ", ""},
      {"", ""},
      {std::string(35, 'n'), std::string(35, 'n')},
      {std::string(34, 'n') + " tail", std::string(34, 'n')},  // character 36 on is ignored
      {"A" + std::string(33, ' ') + "BC", "A B"},
  };
  for (const Case& c : cases) {
    std::string n = c.name;
    NormalizeName(&n);
    EXPECT_EQ(c.want, n) << "name: \"" << c.name << "\"";
  }
}

}  // namespace

namespace {

TEST(MakeDirTree, CreatesEveryMissingDirectory) {
  TempDir dir;
  const std::string base = dir.path();
  EXPECT_EQ(1, MakeDirTree(""));
  EXPECT_EQ(0, MakeDirTree(base + "\\a\\b\\c"));
  EXPECT_TRUE(IsDirectoryOnDisk(base + "/a/b/c"));
  EXPECT_EQ(1, MakeDirTree(base + "\\a\\b\\c")) << "nothing left to create";
  EXPECT_EQ(1, MakeDirTree(base + "\\a\\b\\")) << "a trailing backslash adds no component";
  EXPECT_EQ(0, MakeDirTree(base + "\\a\\d.SQ"));
  EXPECT_TRUE(IsDirectoryOnDisk(base + "/a/d.SQ"));

  // An empty component ends the walk: only "e" is made.
  EXPECT_EQ(0, MakeDirTree(base + "\\e\\\\f"));
  EXPECT_TRUE(IsDirectoryOnDisk(base + "/e"));
  EXPECT_FALSE(FileExists(base + "/e/f"));

  // A component that is a file cannot hold a directory.
  WriteFile(base + "/file", "x");
  EXPECT_EQ(-1, MakeDirTree(base + "\\file\\sub"));
}

TEST(MakeDirTree, APathOver143CharactersCreatesNothing) {
  TempDir dir;
  const std::string first = dir.path() + "/new";
  ASSERT_LT(first.size() + 2, 143u);
  std::string fits = first + "/" + std::string(143 - first.size() - 1, 'x');
  ASSERT_EQ(143u, fits.size());
  EXPECT_EQ(-1, MakeDirTree(fits + "y"));
  EXPECT_FALSE(FileExists(first));
  EXPECT_EQ(0, MakeDirTree(fits));
  EXPECT_TRUE(IsDirectoryOnDisk(fits));
}

}  // namespace
