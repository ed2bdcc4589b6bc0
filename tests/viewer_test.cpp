// SPDX-License-Identifier: GPL-2.0-or-later
// The packet viewer halbo-pktview: run on packets that Halbo wrote, on the same packets cut
// short or damaged, and on the test packet it writes itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "forwardnode.h"
#include "viewer/pktview.h"

namespace {

RunResult View(const std::vector<std::string>& args, const std::string& cwd) {
  return RunProgram(VIEWER_BIN, args, cwd, {"TZ=UTC"});
}

// A node whose run leaves one packet for 2:5020/2 with two messages of FIDO.TEST, the second
// private; returns that packet's name.
std::string RunHalbo(ForwardNode* node) {
  node->squish += ";Halbo 2\nEchoArea FIDO.TEST sq\\fido -$ 2:5020/2\n";
  TestMsg pub;
  pub.from = "Remote User";
  pub.orig = "2:5020/3.0";
  pub.subj = "Hello";
  pub.text = "Hi\r * Origin: Far (2:5020/3)\rSEEN-BY: 5020/1 3\r";
  TestMsg priv = pub;
  priv.to = "Sysop";
  priv.subj = "For you";
  priv.attr = MSGPRIVATE;
  node->Add("sq/fido", MSGTYPE_SQUISH, {pub, priv});
  RunResult r = node->Run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<Packet> packets = node->Packets();
  EXPECT_EQ(packets.size(), 1u);
  return packets.empty() ? "" : packets[0].name;
}

TEST(Viewer, ShowsEveryMessageOfHalbosPacketsAndItsEnd) {
  ForwardNode node;
  std::string name = RunHalbo(&node);
  std::string bytes = ReadFile(node.dir / ("out.sq/" + name));
  ASSERT_GT(bytes.size(), 60u);
  ViewPacket p = ReadViewPacket(bytes);
  ASSERT_EQ(p.messages.size(), 2u);
  const std::string end =
      "  end of packet at offset " + std::to_string(bytes.size() - 2) + ": 2 messages\n";
  const std::string first = "out.sq/" + name +
                            ": type 2+ packet from 2:5020/1 to 2:5020/2, made 2026-12-20 10:00:00,"
                            " no password, " +
                            std::to_string(bytes.size()) +
                            " bytes\n"
                            "  1 at 58: FIDO.TEST, \"Remote User\" to \"All\", subject \"Hello\", "
                            "20 Dec 26  09:00:00\n"
                            "  2 at " +
                            std::to_string(p.messages[1].offset) +
                            ": FIDO.TEST, private, \"Remote User\" to \"Sysop\", subject "
                            "\"For you\", 20 Dec 26  09:00:00\n";
  // The folder, its name in another case, and the packet by name: halbo.clk is no packet.
  for (const std::string& arg : {std::string("out.sq"), "out.sq/" + name}) {
    RunResult r = View({arg}, node.dir.path());
    EXPECT_EQ(r.exitCode, 0) << arg << r.err;
    EXPECT_EQ(r.out, first + end) << arg;
  }
  RunResult text = View({"--text", "out.sq"}, node.dir.path());
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.out.find("\n      | AREA:FIDO.TEST\n      | ^AMSGID: 2:5020/2 12345678\n"
                          "      | Hi\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("      | SEEN-BY: 5020/1 2 3\n"), std::string::npos) << text.out;
}

TEST(Viewer, ReadsSquishStylePacketsOfTheOutboundInAnyCase) {
  ForwardNode node;
  std::string name = RunHalbo(&node);
  std::string bytes = ReadFile(node.dir / ("out.sq/" + name));
  // A packer's packets for links, lower case, and an inbound packet; other files are passed over.
  WriteFile(node.dir / "out/139c0002.out", bytes);
  WriteFile(node.dir / "out/139C0003.HUT", bytes);
  WriteFile(node.dir / "out/1a2b3c4d.PKT", bytes);
  WriteFile(node.dir / "out/139c0002.flo", "^/home/fido/files/x.zip\n");
  WriteFile(node.dir / "out/139c0002.bsy", "");
  RunResult r = View({"out/"}, node.dir.path());
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> heads;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    std::string line = r.out.substr(at, nl - at);
    if (line.rfind("out/", 0) == 0) heads.push_back(line.substr(0, line.find(':')));
    at = nl + 1;
  }
  EXPECT_EQ(heads,
            (std::vector<std::string>{"out/139C0003.HUT", "out/139c0002.out", "out/1a2b3c4d.PKT"}));

  // A plain type 2 packet (no capability word): the zones from the FTS-0001 places, no points.
  std::string plain = bytes;
  plain.replace(40, 2, std::string(2, '\0'));
  plain.replace(44, 2, std::string(2, '\0'));
  WriteFile(node.dir / "plain.pkt", plain);
  RunResult two = View({"plain.pkt"}, node.dir.path());
  EXPECT_EQ(two.exitCode, 0);
  EXPECT_EQ(two.out.rfind("plain.pkt: type 2 packet from 2:5020/1 to 2:5020/2, made ", 0), 0u)
      << two.out;

  TempDir empty;
  RunResult none = View({empty.path()}, node.dir.path());
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, empty.path() + ": no packets\n");
}

// Every cut of a real packet is said with the offset where it goes wrong, never read past.
TEST(Viewer, EveryCutOfAPacketIsSaidWithItsOffset) {
  ForwardNode node;
  std::string bytes = ReadFile(node.dir / ("out.sq/" + RunHalbo(&node)));
  ViewPacket whole = ReadViewPacket(bytes);
  ASSERT_TRUE(whole.problem.empty()) << whole.problem;
  size_t second = whole.messages[1].offset;
  for (size_t len = 0; len < bytes.size(); ++len) {
    // A copy of exactly `len` bytes, so that the sanitizer sees any read beyond them.
    std::string cut = bytes.substr(0, len);
    ViewPacket p = ReadViewPacket(cut);
    EXPECT_FALSE(p.ended) << len;
    EXPECT_EQ(p.problemOffset, len) << len << ": " << p.problem;
    EXPECT_EQ(p.messages.size(), len < second ? 0u : len < bytes.size() - 2 ? 1u : 2u) << len;
  }
  struct Case {
    size_t len;
    const char* problem;
  } cases[] = {
      {0, "the file ends inside the packet header, which takes 58 bytes"},
      {57, "the file ends inside the packet header, which takes 58 bytes"},
      {58, "the file ends without the end-of-packet marker (two zero bytes)"},
      {59, "the file ends without the end-of-packet marker (two zero bytes)"},
      {70, "message 1 (at offset 58): the file ends inside its 34-byte header"},
      {93, "message 1 (at offset 58): the file ends inside its to-name"},
      {second - 3,
       "message 1 (at offset 58): the file ends inside its text, before the "
       "text's zero byte"},
      {bytes.size() - 1, "the file ends without the end-of-packet marker (two zero bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadViewPacket(bytes.substr(0, c.len)).problem, c.problem) << c.len;
  }
  // The program says the same, after the messages before the cut, and ends with status 1.
  WriteFile(node.dir / "cut.pkt", bytes.substr(0, second + 40));
  RunResult r = View({"cut.pkt"}, node.dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("\n  1 at 58: FIDO.TEST, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  error at offset " + std::to_string(second + 40) +
                       ": message 2 (at "
                       "offset " +
                       std::to_string(second) + "): the file ends inside its "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("end of packet"), std::string::npos) << r.out;
}

TEST(Viewer, DamagedBytesAreSaidWithTheirOffset) {
  ForwardNode node;
  const std::string bytes = ReadFile(node.dir / ("out.sq/" + RunHalbo(&node)));
  const size_t second = ReadViewPacket(bytes).messages[1].offset;
  struct Case {
    const char* what;
    size_t at;        // where the bytes are changed
    std::string put;  // what goes there (appended when at is the size)
    size_t offset;    // the offset the problem names
    std::string problem;
  } cases[] = {
      {"packet type", 18, std::string("\x01\x00", 2), 18,
       "the packet type is 1, not 2: this is no type 2 or 2+ packet"},
      {"second message's type", second, std::string("\x07\x00", 2), second,
       "message 2 (at offset " + std::to_string(second) +
           "): its type is 7, not 2: the packet is damaged here"},
      {"to-name without its zero", 58 + 34, std::string(40, 'x'), 58 + 34,
       "message 1 (at offset 58): its to-name has no zero byte within 36 bytes"},
      {"bytes behind the end marker", bytes.size(), "JUNK", bytes.size(),
       "4 bytes follow the end-of-packet marker, which ends the packet: they are not read"},
  };
  for (const Case& c : cases) {
    std::string b = bytes;
    if (c.at == b.size()) {
      b += c.put;
    } else {
      b.replace(c.at, c.put.size(), c.put);
    }
    ViewPacket p = ReadViewPacket(b);
    EXPECT_EQ(p.problem, c.problem) << c.what;
    EXPECT_EQ(p.problemOffset, c.offset) << c.what;
    WriteFile(node.dir / "bad.out", b);
    RunResult r = View({"bad.out"}, node.dir.path());
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_NE(r.out.find("  error at offset " + std::to_string(c.offset) + ": " + c.problem),
              std::string::npos)
        << c.what << ": " << r.out;
  }
  // One bad file among good ones: all are shown, and the status says that one is not whole.
  RunResult r = View({"bad.out", "out.sq", "missing.pkt"}, node.dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("end of packet"), std::string::npos);
  EXPECT_NE(r.out.find("missing.pkt: no such file\n"), std::string::npos) << r.out;
}

TEST(Viewer, MakesATestPacketThatReadsWhole) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  ::umask(022);
  RunResult r = RunProgram(VIEWER_BIN,
                           {"--make-test", "--from", "2:5020/2", "--to=2:5020/1", "--area",
                            "fido.test", "--password", "SECRET", "in"},
                           dir.path(), {"TZ=UTC", "HALBO_TEST_CLOCK=1797760800"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "in")) {
    files.push_back(e.path().filename().string());
  }
  // Named as Halbo names packets, sixteen to the second.
  ASSERT_EQ(files, std::vector<std::string>{"b27a7200.pkt"});
  const std::string path = dir / "in/b27a7200.pkt";
  struct stat st = {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds a link's packet password
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Wrote a test packet, in/b27a7200.pkt");

  // What a tosser reads: a whole packet from the link, with its password, and one echo message.
  PktFile pkt;
  std::string error;
  ASSERT_TRUE(ReadPacketFile(path, &pkt, &error)) << error;
  EXPECT_EQ(pkt.header.type, 2);
  EXPECT_EQ(pkt.header.capWord, 1);
  EXPECT_EQ(pkt.header.password, "SECRET");
  EXPECT_EQ(pkt.header.orig.net, 5020);
  EXPECT_EQ(pkt.header.orig.node, 2);
  EXPECT_EQ(pkt.header.dest.node, 1);
  ASSERT_EQ(pkt.messages.size(), 1u);
  const PktMessage& m = pkt.messages[0];
  EXPECT_EQ(m.area, "FIDO.TEST");
  EXPECT_EQ(m.attr, 0);
  EXPECT_EQ(m.date, std::string("20 Dec 26  10:00:00") + '\0');
  EXPECT_EQ(m.kludges[0], "\x01MSGID: 2:5020/2 6b27a720");
  EXPECT_NE(m.text.find(" * Origin: A test packet (2:5020/2)\r"), std::string::npos);
  EXPECT_EQ(m.tail, "SEEN-BY: 5020/2\r\x01PATH: 5020/2\r");

  // The password is a link's secret: shown only when asked for.
  RunResult shown = View({"in/b27a7200.pkt"}, dir.path());
  EXPECT_NE(shown.out.find(", password set, "), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("SECRET"), std::string::npos) << shown.out;
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
  shown = View({"--show-password", "in/b27a7200.pkt"}, dir.path());
  EXPECT_NE(shown.out.find(", password \"SECRET\", "), std::string::npos) << shown.out;

  // A second one in the same second gets a name of its own; the first stays as it was.
  const std::string first = ReadFile(path);
  RunResult again = RunProgram(
      VIEWER_BIN, {"--make-test", "--from=2:5020/2", "--to=2:5020/1", "--area=FIDO.TEST", "in"},
      dir.path(), {"TZ=UTC", "HALBO_TEST_CLOCK=1797760800"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(FileExists(dir / "in/b27a7201.pkt"));
  EXPECT_EQ(ReadFile(path), first);
}

TEST(Viewer, WrongCommandLinesWriteNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--make-test", "--from", "2:5020", "--to", "2:5020/1", "--area", "X", "in"}, "--from"},
      {{"--make-test", "--from", "2:5020/2", "--to", "5020/1", "--area", "X", "in"}, "--to"},
      {{"--make-test", "--from", "2:5020/2x", "--to", "2:5020/1", "--area", "X", "in"}, "--from"},
      {{"--make-test", "--from", "2:5020/70000", "--to", "2:5020/1", "--area", "X", "in"},
       "--from"},
      {{"--make-test", "--from", "2:5020/2", "--to", "2:5020/1", "--area", "A B", "in"}, "--area"},
      {{"--make-test", "--from", "2:5020/2", "--to", "2:5020/1", "--area", "X", "--password",
        "NINECHARS", "in"},
       "--password"},
      {{"--make-test", "--from", "2:5020/2", "--to", "2:5020/1", "--area", "X", "nofolder"},
       "folder"},
      {{"--make-test", "--from", "2:5020/2", "--to", "2:5020/1", "--area"}, "needs a value"},
      {{}, "name a folder"},
      {{"-h"}, "unknown option -h"},
  };
  for (const Case& c : cases) {
    RunResult r = RunProgram(VIEWER_BIN, c.args, dir.path());
    EXPECT_EQ(r.exitCode, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << ": " << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "in")) << c.says;
  }
  RunResult help = RunProgram(VIEWER_BIN, {"--help"}, dir.path());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: halbo-pktview ", 0), 0u) << help.out;
  RunResult version = RunProgram(VIEWER_BIN, {"--version"}, dir.path());
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "halbo-pktview 1.04\n");
}

}  // namespace
