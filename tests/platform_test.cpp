// SPDX-License-Identifier: GPL-2.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/appendqueue.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/syncqueue.h"
#include "platform/syscount.h"
#include "platform/textfile.h"
#include "testutil.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path, size_t size = 256) {
  std::vector<std::string> lines;
  TextFile* f = TextOpen(path, TextMode::Read);
  if (f == nullptr) return {"<no file>"};
  std::vector<char> buf(size);
  long n;
  while ((n = TextReadLine(f, buf.data(), buf.size())) >= 0) {
    lines.emplace_back(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_FALSE(TextReadFailed(f));
  TextClose(f);
  return lines;
}

TEST(TextFile, ReadingDropsEveryCrAndStopsAtCtrlZ) {
  TempDir dir;
  WriteFile(dir / "t", std::string("a\r\nb\rc\n\0d\r\n", 11) + "last\x1a" + "after\n");
  EXPECT_EQ((std::vector<std::string>{"a\n", "bc\n", std::string("\0d\n", 3), "last"}),
            ReadLines(dir / "t"));
  // A line longer than the buffer comes in pieces.
  WriteFile(dir / "long", "abcdefg\n");
  EXPECT_EQ((std::vector<std::string>{"abc", "def", "g\n"}), ReadLines(dir / "long", 4));
}

TEST(TextFile, AReadErrorIsToldFromTheEnd) {
  // Reading a process's memory at offset 0 fails: nothing is mapped there.
  TextFile* f = TextOpen("/proc/self/mem", TextMode::Read);
  if (f == nullptr) GTEST_SKIP() << "no /proc/self/mem here";
  char buf[64];
  EXPECT_EQ(-1, TextReadLine(f, buf, sizeof buf));
  EXPECT_TRUE(TextReadFailed(f));
  TextClose(f);
}

// A copy that must give the file back reads each line with the CRs that its text leaves out, and
// writes it with them: the text is the same as TextReadLine's, the bytes are the file's own up to
// its Ctrl-Z. Each case gives the bytes that each line read stands for.
TEST(TextFile, ALineReadWithItsCrsIsWrittenBackAsItStood) {
  const std::string longRun = "x" + std::string(200000, '\r') + "\n";  // more than one write
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string bytes;
    size_t size;
    V lines;  // the bytes of each line read, CRs included
  } cases[] = {
      {"LF and CR LF lines", "a\r\nb\n", 64, V{"a\r\n", "b\n"}},
      {"CRs inside a line and before its LF", "a\rb\r\r\n", 64, V{"a\rb\r\r\n"}},
      {"a NUL byte", std::string("a\0\rb\n", 5), 64, V{std::string("a\0\rb\n", 5)}},
      {"CRs after the last LF come as a line of their own", "\r\r\n\r", 64, V{"\r\r\n", "\r"}},
      {"a file of CRs alone", "\r\r", 64, V{"\r\r"}},
      {"an empty file", "", 64, V{}},
      {"a CR at the cut of a long line goes with the piece after it", "abc\r\n", 4,
       V{"abc", "\r\n"}},
      {"a CR inside a piece counts no room", "ab\rcd\n", 3, V{"ab", "\rcd", "\n"}},
      {"CRs before the Ctrl-Z are the file's, what follows it is not", "a\r\n\r\x1a\r\nafter", 64,
       V{"a\r\n", "\r"}},
      {"a run of CRs longer than a write", longRun, 64, V{longRun}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "in", c.bytes);
    TextFile* in = TextOpen(dir / "in", TextMode::Read);
    TextFile* out = TextOpen(dir / "out", TextMode::Write);
    ASSERT_NE(nullptr, in);
    ASSERT_NE(nullptr, out);
    std::vector<char> buf(c.size);
    std::vector<uint64_t> crs(c.size);
    V lines, texts;
    long n;
    while ((n = TextReadLineWithCrs(in, buf.data(), buf.size(), crs.data())) >= 0) {
      std::string line;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        line.append(crs[i], '\r');
        line.push_back(buf[i]);
      }
      line.append(crs[static_cast<size_t>(n)], '\r');
      lines.push_back(line);
      if (n > 0) texts.emplace_back(buf.data(), static_cast<size_t>(n));
      EXPECT_TRUE(TextWriteWithCrs(out, buf.data(), static_cast<size_t>(n), crs.data()));
    }
    EXPECT_FALSE(TextReadFailed(in));
    TextClose(in);
    EXPECT_TRUE(TextClose(out));
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(ReadLines(dir / "in", c.size), texts) << "the text is the one TextReadLine gives";
    EXPECT_EQ(c.bytes.substr(0, c.bytes.find('\x1a')), ReadFile(dir / "out"));
  }
}

// A file written anew gets this host's line end, LF; one appended to keeps the line end of its
// last line, whichever program wrote it, and LF when its text has none yet.
TEST(TextFile, WritingEndsLinesAsTheFileEndsThem) {
  const std::string far(kLineEndLook, 'x');
  struct Case {
    const char* what;
    TextMode mode;
    const char* before;  // nullptr: no file yet
    std::string more;    // appended to `before`
    const char* eol;
  } cases[] = {
      {"a new file", TextMode::Write, nullptr, "", "\n"},
      {"a file written anew, though it had CR LF lines", TextMode::Write, "old\r\n", "", "\n"},
      {"a new file appended to", TextMode::Append, nullptr, "", "\n"},
      {"an empty file", TextMode::Append, "", "", "\n"},
      {"CR LF lines", TextMode::Append, "a\r\nb\r\n", "", "\r\n"},
      {"LF lines", TextMode::Append, "a\nb\n", "", "\n"},
      {"CR LF lines, then LF: the last one counts", TextMode::Append, "a\r\nb\n", "", "\n"},
      {"LF lines, then CR LF", TextMode::Append, "a\nb\r\n", "", "\r\n"},
      {"a last line without its line end", TextMode::Append, "a\r\nb", "", "\r\n"},
      {"no LF yet, a CR alone", TextMode::Append, "a\rb", "", "\n"},
      {"the last LF as far back as the look goes, its CR one byte further", TextMode::Append,
       "pad\r\n", far.substr(1), "\r\n"},
      {"the last LF one byte beyond the look", TextMode::Append, "pad\r\n", far, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string before;
    if (c.before != nullptr) {
      before = c.before + c.more;
      WriteFile(dir / "w", before);
    }
    TextFile* f = TextOpen(dir / "w", c.mode);
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(TextWrite(f, "one\ntwo\n\nthree"));
    EXPECT_TRUE(TextClose(f));
    const std::string eol = c.eol;
    EXPECT_EQ(
        (c.mode == TextMode::Append ? before : "") + "one" + eol + "two" + eol + eol + "three",
        ReadFile(dir / "w"));
  }
}

TEST(TextFile, MissingFilesAndDirectoriesDoNotOpenForReading) {
  TempDir dir;
  EXPECT_EQ(nullptr, TextOpen(dir / "missing", TextMode::Read));
  EXPECT_EQ(nullptr, TextOpen(dir.path(), TextMode::Read));
  EXPECT_EQ(nullptr, TextOpen(dir.path(), TextMode::Append));
  EXPECT_EQ(nullptr, TextOpen(dir / "no/such/folder", TextMode::Append));
}

// What a reader of configuration files opens: a regular file, a FIFO when it takes one, the null
// device; nothing else is even opened.
TEST(TextFile, OnlyRegularFilesFifosAndTheNullDeviceOpenForReading) {
  TempDir dir;
  WriteFile(dir / "file.cfg", "a\nb\n");
  WriteFile(dir / "nul.cfg", "kept");  // a real file whose name is the null device's
  ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0755));
  ASSERT_TRUE(MakeSocket(dir / "socket"));
  ASSERT_EQ(0, symlink("/dev/zero", (dir / "zero").c_str()));
  ASSERT_EQ(0, symlink("file.cfg", (dir / "file.lnk").c_str()));
  ASSERT_EQ(0, symlink("gone", (dir / "dangling").c_str()));
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    bool pipes;
    FileKind kind;
    bool opens;
    V lines;  // what is read when it opens
  } cases[] = {
      {"file.cfg", false, FileKind::Regular, true, V{"a\n", "b\n"}},
      {"FILE.CFG", false, FileKind::Regular, true, V{"a\n", "b\n"}},
      {"file.lnk", false, FileKind::Regular, true, V{"a\n", "b\n"}},
      {"fifo", true, FileKind::Pipe, true, V{"fed\n"}},
      {"fifo", false, FileKind::Pipe, false, V{}},
      {"nul.cfg", false, FileKind::Null, true, V{}},
      {"NUL", false, FileKind::Null, true, V{}},
      {"/dev/null", false, FileKind::Null, true, V{}},  // the host's null device by its own name
      {"zero", true, FileKind::Other, false, V{}},
      {"/dev/zero", true, FileKind::Other, false, V{}},
      {"folder", true, FileKind::Other, false, V{}},
      {"socket", true, FileKind::Other, false, V{}},
      {"missing", true, FileKind::Missing, false, V{}},
      {"dangling", true, FileKind::Missing, false, V{}},
  };
  for (const Case& c : cases) {
    const std::string path = c.name[0] == '/' ? c.name : dir / c.name;
    SCOPED_TRACE(c.name + (c.pipes ? " (FIFOs taken)" : " (no FIFOs)"));
    std::thread writer;
    int held = -1;  // a writer held open, so that a wrong open of the FIFO cannot hang the test
    if (c.kind == FileKind::Pipe && c.opens) writer = std::thread([&] { FeedFifo(path, "fed\n"); });
    if (c.kind == FileKind::Pipe && !c.opens) held = open(path.c_str(), O_RDWR | O_NONBLOCK);
    uint64_t opens = SysCallCounts(CurrentSysGroup())[SysKind::Open];
    FileKind kind = FileKind::Missing;
    TextFile* f = TextOpenRead(path, c.pipes, &kind);
    if (writer.joinable()) writer.join();
    if (held >= 0) close(held);
    EXPECT_EQ(c.kind, kind);
    ASSERT_EQ(c.opens, f != nullptr);
    if (f == nullptr) {
      // Nothing refused was opened: no device was set going, no FIFO waited for a writer.
      EXPECT_EQ(opens, SysCallCounts(CurrentSysGroup())[SysKind::Open]);
      continue;
    }
    V lines;
    char buf[64];
    long n;
    while ((n = TextReadLine(f, buf, sizeof buf)) >= 0) lines.emplace_back(buf, n);
    EXPECT_FALSE(TextReadFailed(f));
    EXPECT_TRUE(TextClose(f));
    EXPECT_EQ(c.lines, lines);
  }
  EXPECT_EQ("kept", ReadFile(dir / "nul.cfg"));
}

TEST(NullDevice, AnyCaseAnyExtension) {
  struct Case {
    const char* path;
    bool isNull;
  } cases[] = {
      {"NUL", true},
      {"nul", true},
      {"Nul.txt", true},
      {"NUL.$$$", true},
      {"C:\\X\\NUL.$$$", true},
      {"C:NUL", true},
      {"dir.x/nul", true},
      {"nul.", true},
      {"a/b\\nUl.log", true},
      {"NULL", false},
      {"ANUL", false},
      {"x.nul", false},
      {"NUL\\file", false},
      {"", false},
      {"NU", false},
      {"nul/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.isNull, IsNullDevice(c.path)) << "path: " << c.path;
}

TEST(NullDevice, ReadsEmptySwallowsWritesAndIsNeverDeletedOrRenamed) {
  TempDir dir;
  // Real files whose names read as the null device must stay untouched.
  WriteFile(dir / "nul.txt", "keep");
  WriteFile(dir / "NUL", "keep too");
  WriteFile(dir / "other", "x");

  EXPECT_EQ(std::vector<std::string>{}, ReadLines(dir / "nul.txt"));
  TextFile* f = TextOpen(dir / "NUL", TextMode::Write);
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(TextWrite(f, "gone\n"));
  TextClose(f);
  f = TextOpen(dir / "NUL.$$$", TextMode::Append);
  ASSERT_NE(nullptr, f);
  TextClose(f);
  EXPECT_FALSE(FileExists(dir / "NUL.$$$"));

  int fd = FileOpen(dir / "nul.txt", FileAccess::ReadWrite, FileShare::DenyReadWrite,
                    FileCreate::Truncate);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FileWriteAt(fd, 0, "zz", 2));
  FileClose(fd);

  EXPECT_FALSE(RemoveFile(dir / "nul.txt"));
  EXPECT_FALSE(RemoveFile(dir / "NUL"));
  EXPECT_FALSE(RenameFile(dir / "nul.txt", dir / "moved"));
  EXPECT_FALSE(RenameFile(dir / "other", dir / "Nul.bak"));
  EXPECT_FALSE(MayReplace(dir / "NUL"));
  EXPECT_FALSE(MakeDirectory(dir / "nul.dir"));
  EXPECT_TRUE(PathExists(dir / "NUL.$$$"));
  EXPECT_FALSE(IsDirectory(dir / "NUL"));

  EXPECT_EQ("keep", ReadFile(dir / "nul.txt"));
  EXPECT_EQ("keep too", ReadFile(dir / "NUL"));
  EXPECT_EQ("x", ReadFile(dir / "other"));
  EXPECT_FALSE(FileExists(dir / "moved"));
  EXPECT_FALSE(FileExists(dir / "Nul.bak"));
  EXPECT_FALSE(FileExists(dir / "nul.dir"));
}

TEST(Paths, BackslashesAreSeparators) {
  EXPECT_EQ("C:/OUT/x.pkt", HostPath("C:\\OUT\\x.pkt"));
  EXPECT_EQ("/a/b", HostPath("/a\\b"));
}

TEST(Paths, ExistingNamesAreFoundWithoutRegardToCase) {
  TempDir dir;
  WriteFile(dir / "halbo.cfg", "Origin x\n");
  EXPECT_EQ(dir / "halbo.cfg", FindExisting(dir / "HALBO.CFG"));
  EXPECT_EQ(dir / "halbo.cfg", FindExisting(dir.path() + "\\Halbo.Cfg"));
  EXPECT_EQ(dir / "missing.cfg", FindExisting(dir / "missing.cfg")) << "else the exact name";
  EXPECT_TRUE(PathExists(dir / "HALBO.cfg"));
  EXPECT_EQ((std::vector<std::string>{"Origin x\n"}), ReadLines(dir / "HALBO.CFG"));

  // The folder part is not searched: only the last component.
  WriteFile(dir / "sub/file", "");
  EXPECT_EQ(dir / "SUB/file", FindExisting(dir / "SUB/file"));

  // The exact name first, else the first of several in name order.
  WriteFile(dir / "hALBO.cfg", "");
  WriteFile(dir / "Halbo.cfg", "");
  EXPECT_EQ(dir / "hALBO.cfg", FindExisting(dir / "hALBO.cfg"));
  EXPECT_EQ(dir / "Halbo.cfg", FindExisting(dir / "HALBO.CFG"));

  // Appending and removing reach the existing file; a new file gets the name as given.
  TextFile* f = TextOpen(dir / "LOG.TXT", TextMode::Append);
  ASSERT_NE(nullptr, f);
  TextClose(f);
  EXPECT_TRUE(FileExists(dir / "LOG.TXT"));
  f = TextOpen(dir / "log.txt", TextMode::Append);
  ASSERT_NE(nullptr, f);
  TextWrite(f, "x\n");
  TextClose(f);
  EXPECT_FALSE(FileExists(dir / "log.txt"));
  EXPECT_EQ("x\n", ReadFile(dir / "LOG.TXT"));
  EXPECT_TRUE(RemoveFile(dir / "Log.Txt"));
  EXPECT_FALSE(FileExists(dir / "LOG.TXT"));
}

TEST(Paths, LinksAreFollowedToTheFileTheyFinallyName) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(dir / "real.cfg", "x");
  std::filesystem::create_directories(dir / "sub");
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0) << name;
  };
  link("real.cfg", "one");
  link(d + "/real.cfg", "abs");
  link("../real.cfg", "sub/up");
  link("sub/up", "two");
  link("missing", "dangling");
  link("loop2", "loop1");
  link("loop1", "loop2");
  // l1 -> l2 -> ... -> l41 -> real.cfg: 41 links from l1, 40 from l2.
  for (int i = 1; i <= 41; ++i) {
    link(i == 41 ? std::string("real.cfg") : Cat("l", std::to_string(i + 1)),
         Cat("l", std::to_string(i)));
  }
  struct Case {
    std::string path;
    bool ok;
    std::string target;
  };
  const Case cases[] = {
      {d + "/REAL.CFG", true, d + "/REAL.CFG"},  // no link: the name as given
      {d + "/one", true, d + "/real.cfg"},
      {d + "\\one", true, d + "/real.cfg"},
      {d + "/abs", true, d + "/real.cfg"},
      {d + "/two", true, d + "/sub/../real.cfg"},
      {d + "/l2", true, d + "/real.cfg"},
      {d + "/l1", false, ""},
      {d + "/dangling", false, ""},
      {d + "/loop1", false, ""},
      {d + "/none", false, ""},
      {"NUL", true, "NUL"},
  };
  for (const Case& c : cases) {
    std::string target;
    EXPECT_EQ(c.ok, ResolveLinks(c.path, &target)) << c.path;
    if (c.ok) {
      EXPECT_EQ(c.target, target) << c.path;
    }
  }
}

TEST(Paths, SameFileByDeviceAndInodeElseByTheNameThatWouldBeFound) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(dir / "squish.cfg", "x");
  WriteFile(dir / "other.cfg", "x");
  WriteFile(dir / "nul.cfg", "x");
  ASSERT_EQ(0, symlink("squish.cfg", (dir / "squish.lnk").c_str()));
  ASSERT_EQ(0, link((dir / "squish.cfg").c_str(), (dir / "second.cfg").c_str()));
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {d + "/squish.cfg", d + "/squish.cfg", true},
      {d + "/SQUISH.CFG", d + "/squish.cfg", true},
      {d + "\\squish.cfg", d + "/squish.cfg", true},
      {d + "/squish.lnk", d + "/squish.cfg", true},
      {d + "/second.cfg", d + "/squish.cfg", true},
      {d + "/other.cfg", d + "/squish.cfg", false},
      {d + "/new.log", d + "/squish.cfg", false},
      // Neither is there yet: the first made is the one the other name then finds.
      {d + "/SQUISH.$$$", d + "/squish.$$$", true},
      {d + "/a/squish.$$$", d + "/b/squish.$$$", false},
      {d + "/new.log", d + "/squish.$$$", false},
      // The null device is no file: the log may always be it.
      {d + "/nul.cfg", d + "/nul.cfg", false},
      {"NUL", "nul", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.same, SameFile(c.a, c.b)) << c.a << " | " << c.b;
    EXPECT_EQ(c.same, SameFile(c.b, c.a)) << c.b << " | " << c.a;
  }
}

TEST(Wildcards, DosPatternsWithoutRegardToCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.?ut", "0C41F2A0.OUT", true},
      {"*.?ut", "0c41f2a0.hut", true},
      {"*.?ut", "0c41f2a0.pkt", false},
      {"*.?ut", "0c41f2a0.out.bak", false},
      {"????????.pkt", "12345678.PKT", true},
      {"????????.pkt", "1234567.pkt", false},
      {"*", "", true},
      {"?", "", false},
      {"a*b*c", "aXXbYc", true},
      {"a*b", "ab", true},
      {"a*b", "abc", false},
      {"*.sq?", "BASE.SQD", true},
      {"*.*", "noext", false},
      {"", "", true},
      {"x", "X", true},
      {"**.out", "a.out", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.match, WildcardMatch(c.pattern, c.name))
        << "pattern " << c.pattern << ", name " << c.name;
  }
}

TEST(Wildcards, FindFilesListsRegularFilesOnly) {
  TempDir dir;
  WriteFile(dir / "OUT/0C41F2A0.OUT", "");
  WriteFile(dir / "OUT/0c41f2a1.hut", "");
  WriteFile(dir / "OUT/x.pkt", "");
  WriteFile(dir / "OUT/.hidden.out", "");
  std::filesystem::create_directory(dir / "OUT/folder.out");
  std::filesystem::create_symlink(dir / "OUT/x.pkt", dir / "OUT/link.out");
  std::vector<std::string> found = FindFiles(dir.path() + "\\out", "*.?UT");
  std::sort(found.begin(), found.end());
  EXPECT_EQ((std::vector<std::string>{"0C41F2A0.OUT", "0c41f2a1.hut"}), found);
  EXPECT_TRUE(FindFiles(dir / "missing", "*").empty());
}

// A gathered write puts every piece where it belongs, however the host has to split it: more
// pieces than one call takes, empty ones between, pieces larger than a host's gathering buffer and
// runs of small ones that together are; under a write limit it stores what fits and fails.
TEST(FileWrite, GatheredPiecesLandInOrderAtTheirOffset) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one piece", {7}},
      {"more pieces than a call takes, empty ones between",
       [] {
         std::vector<size_t> sizes;
         for (int i = 0; i < 2500; ++i) sizes.push_back(i % 2 == 0 ? 1 : 0);
         return sizes;
       }()},
      {"a piece of a megabyte between small ones", {3, 0, 1 << 20, 0, 5}},
      {"small pieces that together pass 256 KiB", std::vector<size_t>(300, 1000)},
      {"pieces on either side of 256 KiB", {(1 << 18) - 1, 2, 1 << 18, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> bytes;
    std::vector<FilePiece> pieces;
    std::string want = "head";
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      bytes.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      want += bytes.back();
    }
    for (const std::string& b : bytes) pieces.push_back(FilePiece{b.data(), b.size()});
    TempDir dir;
    WriteFile(dir / "f", "head");
    int fd = FileOpen(dir / "f", FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Existing);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(FileWriteAtV(fd, 4, pieces.data(), pieces.size()));
    EXPECT_TRUE(FileClose(fd));
    EXPECT_TRUE(ReadFile(dir / "f") == want);

    // The same under a limit that ends in the middle: the bytes up to it, then ENOSPC.
    const uint64_t limit = (want.size() - 4) / 2;
    WriteFile(dir / "f", "head");
    fd = FileOpen(dir / "f", FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Existing);
    ASSERT_GE(fd, 0);
    SetWriteLimit(CurrentSysGroup(), limit);
    errno = 0;
    EXPECT_FALSE(FileWriteAtV(fd, 4, pieces.data(), pieces.size()));
    EXPECT_EQ(errno, ENOSPC);
    SetWriteLimit(CurrentSysGroup(), UINT64_MAX);
    EXPECT_TRUE(FileClose(fd));
    EXPECT_TRUE(ReadFile(dir / "f") == want.substr(0, 4 + limit));
  }
}

// What a sync of the file system costs after each kind of change made through the layer: one
// syncfs where the host has it; else each file written is synced as it is closed (or by the sync
// of the file system while it is open), once, and then each folder whose entries changed, so
// that nothing that syncfs would have made durable is left out.
TEST(Durability, EveryChangeIsDurableOnceTheFileSystemIsSynced) {
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> change;
    uint64_t own;              // syncs that the change asks for itself
    uint64_t atClose, atSync;  // without syncfs: at the file's close, by the sync of the system
  } cases[] = {
      {"a file read",
       [](const TempDir& d) {
         int fd = FileOpen(d / "old", FileAccess::Read, FileShare::DenyNone, FileCreate::Existing);
         char c;
         size_t got;
         EXPECT_TRUE(FileReadAt(fd, 0, &c, 1, &got));
         EXPECT_TRUE(FileClose(fd));
       },
       0, 0, 1},
      {"a file written in place and closed",
       [](const TempDir& d) {
         int fd = FileOpenPlain(d / "old", FileAccess::Write);
         EXPECT_TRUE(FileWriteAt(fd, 1, "x", 1));
         EXPECT_TRUE(FileClose(fd));
       },
       0, 1, 1},
      {"a file cut and closed",
       [](const TempDir& d) {
         int fd = FileOpenPlain(d / "old", FileAccess::Write);
         EXPECT_TRUE(FileResize(fd, 1));
         EXPECT_TRUE(FileClose(fd));
       },
       0, 1, 1},
      {"a file written and synced before its close",
       [](const TempDir& d) {
         int fd = FileOpenPlain(d / "old", FileAccess::Write);
         EXPECT_TRUE(FileWriteAt(fd, 0, "x", 1));
         EXPECT_TRUE(FileSync(fd));
         EXPECT_TRUE(FileClose(fd));
       },
       1, 0, 1},
      {"a file made and written, in the folder synced",
       [](const TempDir& d) {
         int fd = FileOpenPlainTruncate(d / "new", 0644);
         EXPECT_TRUE(FileWriteAt(fd, 0, "x", 1));
         EXPECT_TRUE(FileClose(fd));
       },
       0, 1, 1},
      {"a file removed from another folder",
       [](const TempDir& d) { EXPECT_TRUE(RemoveExact(d / "sub/old")); }, 0, 0, 2},
      {"a file renamed into another folder",
       [](const TempDir& d) { EXPECT_TRUE(RenameExact(d / "old", d / "sub/moved")); }, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir / "old", "old bytes");
    WriteFile(dir / "sub/old", "old bytes");
    ASSERT_TRUE(SyncFileSystemOf(dir.path()));
    ResetSysCallCounts();
    c.change(dir);
    EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync],
              c.own + (SyncsFileSystemAtOnce() ? 0 : c.atClose));
    ResetSysCallCounts();
    EXPECT_TRUE(SyncFileSystemOf(dir.path()));
    EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync], SyncsFileSystemAtOnce() ? 1 : c.atSync);
    // Nothing is left for the next one.
    ResetSysCallCounts();
    EXPECT_TRUE(SyncFileSystemOf(dir.path()));
    EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync], 1u);
  }
  // A file that stays open is synced by the sync of the file system, and not again at its close.
  TempDir dir;
  int fd = FileOpen(dir / "kept", FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Truncate);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SyncFileSystemOf(dir.path()));
  ASSERT_TRUE(FileWriteAt(fd, 0, "x", 1));
  ResetSysCallCounts();
  EXPECT_TRUE(SyncFileSystemOf(dir.path()));
  EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync], SyncsFileSystemAtOnce() ? 1u : 2u);
  ResetSysCallCounts();
  EXPECT_TRUE(FileClose(fd));
  EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync], 0u);
  // The folder must be there, as for syncfs.
  EXPECT_FALSE(SyncFileSystemOf(dir / "missing"));
}

// Syncs started for many files at once (more than the host's queue holds) each finish, in any
// order of waiting; a descriptor whose sync was never started is synced when waited for.
TEST(SyncQueue, EverySyncStartedIsWaitedForOnce) {
  TempDir dir;
  std::vector<int> fds;
  for (int i = 0; i < 150; ++i) {
    int fd = FileOpen(dir / Cat("f", std::to_string(i)), FileAccess::ReadWrite, FileShare::DenyNone,
                      FileCreate::Truncate);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(FileWriteAt(fd, 0, "data", 4));
    StartSync(fd);
    fds.push_back(fd);
  }
  std::reverse(fds.begin(), fds.end());
  for (int fd : fds) {
    EXPECT_TRUE(WaitSync(fd));
    EXPECT_TRUE(FileClose(fd));
  }
  int fd = FileOpen(dir / "late", FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Truncate);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(WaitSync(fd));
  FileClose(fd);
  EXPECT_FALSE(WaitSync(fd));  // closed: nothing to sync
}

// Background appends, more than the host's queue holds at once, one of them in more pieces than
// a write of the host takes: each writes its bytes behind the file's end, then its commit, and
// ends well. One whose bytes are cut short (here by the
// file-size limit) commits nothing and ends failed, whatever the host made of its write.
TEST(AppendQueue, TheCommitFollowsOnlyBytesWrittenWhole) {
  if (!BackgroundAppendsAvailable()) GTEST_SKIP() << "the host has no background appends";
  IgnoreFileSizeSignal();
  TempDir dir;
  struct File {
    int fd = -1;
    std::string body;
  };
  std::vector<File> files(400);
  for (size_t i = 0; i < files.size(); ++i) {
    File& f = files[i];
    f.fd = FileOpen(dir / Cat("f", std::to_string(i)), FileAccess::ReadWrite, FileShare::DenyNone,
                    FileCreate::Truncate);
    ASSERT_GE(f.fd, 0);
    ASSERT_TRUE(FileWriteAt(f.fd, 0, "old.", 4));
    f.body = std::string(1000 + i, static_cast<char>('a' + i % 26));
  }
  // Each file grows by one byte more than the one before; the limit leaves the last one a byte
  // short (the host's workers write under the program's limits).
  const uint64_t limit = 4 + files[files.size() - 2].body.size();
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit small = before;
  small.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<FilePiece> pieces = {{files[i].body.data(), 500},
                                     {files[i].body.data() + 500, 500 + i}};
    if (i == 1) {
      // More pieces than one write of the host takes: a byte each, and empty ones between.
      pieces.clear();
      for (char& c : files[i].body) {
        pieces.push_back(FilePiece{&c, 1});
        pieces.push_back(FilePiece{&c, 0});
      }
    }
    QueuedAppend a;
    a.tag = i;
    a.fd = files[i].fd;
    a.offset = 4;
    a.pieces = pieces.data();
    a.count = pieces.size();
    a.commitAt = 0;
    a.commit = "N";
    a.commitSize = 1;
    ASSERT_TRUE(QueueAppend(a)) << i;
  }
  SubmitAppends();
  std::vector<AppendEvent> events;
  CollectAppends(AppendWait::All, &events);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(AppendsInFlight(), 0u);
  std::vector<int> ended(files.size()), taken(files.size()), ok(files.size());
  for (const AppendEvent& e : events) {
    ASSERT_LT(e.tag, files.size());
    ended[e.tag] += e.ended;
    taken[e.tag] += e.taken;
    ok[e.tag] += e.ended && e.ok;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ended[i], 1);
    EXPECT_GE(taken[i], 1);
    bool last = i + 1 == files.size();
    EXPECT_EQ(ok[i], last ? 0 : 1);
    std::string bytes = ReadFile(dir / Cat("f", std::to_string(i)));
    if (last) {
      EXPECT_EQ(bytes.substr(0, 4), "old.") << "no commit behind bytes cut short";
      EXPECT_EQ(bytes.size(), limit);
    } else {
      EXPECT_EQ(bytes, "Nld." + files[i].body);
    }
    EXPECT_TRUE(FileClose(files[i].fd));
  }
}

TEST(Clock, TheFakeClockMovesOnlyWhenTheProgramSleeps) {
  UseFakeClock(100);
  EXPECT_EQ(100, NowSeconds());
  SleepMillis(1500);
  EXPECT_EQ(101, NowSeconds());
  SleepMillis(500);
  EXPECT_EQ(102, NowSeconds());
  SetClockSeam(nullptr, nullptr);
  int64_t now = NowSeconds();
  EXPECT_LE(std::abs(now - static_cast<int64_t>(std::time(nullptr))), 2);
}

TEST(Process, TimeZoneComesFromTz) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "EST5", 1);
  InitTimeZone();
  std::tm tm = {};
  ASSERT_TRUE(LocalTime(1000000000, &tm));
  EXPECT_EQ(20, tm.tm_hour);  // 01:46:40 UTC is 20:46:40 the day before at UTC-5
  EXPECT_EQ(8, tm.tm_mday);
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  InitTimeZone();
}

void SayCleanup() {
  std::fputs("cleanup ran", stderr);
}

TEST(Process, ExitRunsTheExitHandlerAndExitAtOnceDoesNot) {
  EXPECT_EXIT(
      {
        InstallExitHandler(SayCleanup);
        ExitProcess(7);
      },
      testing::ExitedWithCode(7), "cleanup ran");
  EXPECT_EXIT(
      {
        InstallExitHandler(SayCleanup);
        ExitProcessAtOnce(9);
      },
      testing::ExitedWithCode(9), "^$");
}

std::jmp_buf g_hookJump;
int g_hookCode = -1;

[[noreturn]] void JumpBack(int code) {
  g_hookCode = code;
  std::longjmp(g_hookJump, 1);
}

// One exit under the hook. The jump lands in this frame alone, where nothing changes between
// setjmp and longjmp, so no local of the caller's loop can be clobbered by it.
void ExitUnderHook(bool atOnce) {
  g_hookCode = -1;
  SetExitHook(JumpBack);
  if (setjmp(g_hookJump) == 0) {
    if (atOnce) ExitProcessAtOnce(3);
    ExitProcess(0);
  }
  SetExitHook(nullptr);
}

TEST(Process, AnExitHookTakesTheExitsPlaceUntilItIsCleared) {
  for (bool atOnce : {false, true}) {
    ExitUnderHook(atOnce);
    EXPECT_EQ(atOnce ? 3 : 0, g_hookCode);
  }
  EXPECT_EXIT(ExitProcess(5), testing::ExitedWithCode(5), "");
}

void OutOfMemoryExit() {
  _exit(42);
}

TEST(Process, AFailedAllocationCallsTheHandler) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer ends a failed allocation itself";
  EXPECT_EXIT(
      {
        InstallOutOfMemoryHandler(OutOfMemoryExit);
        // More than any address space holds, so that it fails on a 32-bit host too, where half
        // of it may well be given.
        volatile size_t huge = static_cast<size_t>(-1) - 4096;
        char* p = new char[huge];
        p[0] = 1;
        std::printf("%d", p[0]);
      },
      testing::ExitedWithCode(42), "");
}

}  // namespace
