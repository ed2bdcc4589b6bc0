// SPDX-License-Identifier: GPL-2.0-or-later
#include "forwardnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "addrtext.h"

namespace {

// Parts missing from the text stay 0, since sscanf leaves unmatched variables alone: "2:5020/1"
// gives point 0.
NETADDR Addr(const std::string& text) {
  unsigned z = 0, n = 0, f = 0, p = 0;
  std::sscanf(text.c_str(), "%u:%u/%u.%u", &z, &n, &f, &p);
  return NETADDR{static_cast<word>(z), static_cast<word>(n), static_cast<word>(f),
                 static_cast<word>(p)};
}

// Copies at most size - 1 bytes into a zeroed field, so the result is NUL-terminated even when the
// text is cut. The size must be at least 1, or size - 1 wraps around.
void Put(byte* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Ties the message API to a scope: declared before any area is opened, it closes the API on every
// return path, including the early return of a failed ASSERT.
struct Api {
  Api() {
    _minf minf = {};
    minf.def_zone = 2;
    MsgOpenApi(&minf);
  }
  ~Api() { MsgCloseApi(); }
};

}  // namespace

// Appends to the area, creating it if necessary, so repeated calls add up. A failed ASSERT only
// returns from here; the calling test goes on unless it checks for fatal failures.
void ForwardNode::Add(const std::string& path, word type, const std::vector<TestMsg>& msgs) const {
  Api api;
  std::string full = dir / path;
  HAREA area = MsgOpenArea(full.c_str(), MSGAREA_CRIFNEC, type);
  ASSERT_NE(area, nullptr) << "cannot create " << full << ": " << msgapierr;
  for (const TestMsg& m : msgs) {
    XMSG x = {};
    x.attr = m.attr;
    Put(x.from, sizeof x.from, m.from);
    Put(x.to, sizeof x.to, m.to);
    Put(x.subj, sizeof x.subj, m.subj);
    x.orig = Addr(m.orig);
    x.dest = Addr("2:5020/1.0");
    // DOS-style packed stamp: 46 years after 1980, month 12, day 20, hour 9, which is 20 December
    // 2026, 09:00:00.
    x.date_written =
        MsgStamp{static_cast<word>((46 << 9) | (12 << 5) | 20), static_cast<word>(9 << 11)};
    x.date_arrived = x.date_written;
    Put(x.__ftsc_date, sizeof x.__ftsc_date, m.date);
    HMSG h = MsgOpenMsg(area, MOPEN_CREATE, 0);
    ASSERT_NE(h, nullptr) << msgapierr;
    std::string text = m.text, ctrl = m.ctrl;
    // The NUL must be added before the lengths are taken below, so that it counts as part of the
    // stored data. An empty ctrl stays empty and is passed as a null pointer.
    if (m.withNul) {
      text.push_back('\0');
      if (!ctrl.empty()) ctrl.push_back('\0');
    }
    dword tlen = static_cast<dword>(text.size()), clen = static_cast<dword>(ctrl.size());
    ASSERT_EQ(MsgWriteMsg(h, 0, &x, reinterpret_cast<byte*>(text.data()), tlen, tlen, clen,
                          clen ? reinterpret_cast<byte*>(ctrl.data()) : nullptr),
              0)
        << msgapierr;
    MsgCloseMsg(h);
  }
  ASSERT_EQ(MsgCloseArea(area), 0);
}

RunResult ForwardNode::Run(const std::vector<std::string>& env, uint64_t fileSizeLimit) const {
  WriteConfigs();
  return RunAsWritten(env, fileSizeLimit);
}

// The added line is glued straight onto the copy of own, so own has to end with a newline when
// kibra is set.
void ForwardNode::WriteConfigs() const {
  std::string ownCfg = own;
  if (!kibra.empty()) {
    WriteFile(dir / "kibra.cfg", kibra);
    ownCfg += "KibraCfg kibra.cfg\n";
  }
  WriteFile(dir / "halbo.cfg", ownCfg);
  WriteFile(dir / "squish.cfg", squish);
}

std::vector<std::string> ForwardNode::Environment(const std::vector<std::string>& env) const {
  std::vector<std::string> all = {"TZ=UTC"};
  if (!realClock) all.push_back("HALBO_TEST_CLOCK=" + std::to_string(kForwardClock));
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

// Leaves the configs on disk alone, so a test can change them after WriteConfigs and run with its
// changes.
RunResult ForwardNode::RunAsWritten(const std::vector<std::string>& env,
                                    uint64_t fileSizeLimit) const {
  return RunProgram(HALBO_BIN, {"-chalbo.cfg"}, dir.path(), Environment(env), fileSizeLimit);
}

RunResult ForwardNode::RunPaused(const std::vector<std::string>& env,
                                 const std::function<bool()>& onStop) const {
  WriteConfigs();
  return RunProgramPaused(HALBO_BIN, {"-chalbo.cfg"}, dir.path(), Environment(env), onStop);
}

// A folder that cannot be opened gives an empty list through ec. A packet that fails to parse
// fails the test but is still returned with whatever was read.
std::vector<Packet> ForwardNode::Packets(bool toMarker, const std::string& folder) const {
  std::vector<Packet> packets;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir / folder, ec)) {
    Packet p;
    p.name = e.path().filename().string();
    // Halbo's own files there (the run's journal and clock) are no packets.
    if (!IsPacketFileName(p.name)) continue;
    std::string error;
    std::string bytes = ReadFile(e.path().string());
    bool read = toMarker ? ReadPacketToMarker(bytes, &p.file, &error)
                         : ReadPacket(bytes, &p.file, &error);
    EXPECT_TRUE(read) << p.name << ": " << error;
    packets.push_back(p);
  }
  // Directory order is unspecified; sorting by name gives the indexes used by MessageFor a stable
  // meaning.
  std::sort(packets.begin(), packets.end(),
            [](const Packet& a, const Packet& b) { return a.name < b.name; });
  return packets;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the area does
// not open, hw is left untouched.
std::vector<ReadMsg> ForwardNode::Read(const std::string& path, word type, dword* hw) const {
  Api api;
  std::vector<ReadMsg> out;
  std::string full = dir / path;
  HAREA area = MsgOpenArea(full.c_str(), MSGAREA_NORMAL, type);
  EXPECT_NE(area, nullptr) << full << ": " << msgapierr;
  if (area == nullptr) return out;
  if (hw != nullptr) *hw = MsgGetHighWater(area);
  for (dword n = 1; n <= area->high_msg; ++n) {
    HMSG h = MsgOpenMsg(area, MOPEN_READ, n);
    // Numbers may have gaps after deletions, so a message that will not open is skipped, not
    // reported.
    if (h == nullptr) continue;
    ReadMsg m;
    m.number = n;
    // Both buffers are zeroed and larger than the lengths requested, so ctrl is terminated even
    // when all 2000 bytes are filled. Text is taken by count and keeps embedded NULs, while ctrl
    // ends at its first NUL.
    std::vector<byte> text(40000), ctrl(2048);
    dword got = MsgReadMsg(h, &m.hdr, 0, 39000, text.data(), 2000, ctrl.data());
    EXPECT_NE(got, static_cast<dword>(-1));
    if (got != static_cast<dword>(-1)) m.text.assign(reinterpret_cast<char*>(text.data()), got);
    m.ctrl = reinterpret_cast<char*>(ctrl.data());
    MsgCloseMsg(h);
    out.push_back(m);
  }
  MsgCloseArea(area);
  return out;
}

// Accepts eight characters, a dot, any one character, then "ut" in either case, such as
// 0000abcd.out or 0000abcd.CUT. The unsigned char casts keep tolower defined for bytes above 127.
bool IsPacketFileName(const std::string& name) {
  return name.size() == 12 && name[8] == '.' && std::tolower(static_cast<unsigned char>(name[10])) == 'u' &&
         std::tolower(static_cast<unsigned char>(name[11])) == 't';
}

// The index runs across all packets for dest: with packets of 2 and 3 messages, index 3 becomes 1
// in the second. The pointer refers into packets, so that vector must outlive it.
const PktMessage* MessageFor(const std::vector<Packet>& packets, const char* dest, size_t index) {
  for (const Packet& p : packets) {
    if (Text(p.file.header.dest) != dest) continue;
    if (index < p.file.messages.size()) return &p.file.messages[index];
    index -= p.file.messages.size();
  }
  return nullptr;
}

// Indexes below this count are the ones for which MessageFor returns a message.
size_t CountFor(const std::vector<Packet>& packets, const char* dest) {
  size_t n = 0;
  for (const Packet& p : packets) {
    if (Text(p.file.header.dest) == dest) n += p.file.messages.size();
  }
  return n;
}

std::string MsgIdOf(const PktMessage& m) {
  for (const std::string& k : m.kludges) {
    // Searching backwards from position 0 tests the prefix only; its 8 characters, control byte
    // and trailing space included, are then cut off.
    if (k.rfind("\x01MSGID: ", 0) == 0) return k.substr(8);
  }
  return "";
}

// How many copies of each MSGID each link has.
std::map<std::string, std::map<std::string, int>> CopiesByLink(const ForwardNode& node) {
  std::map<std::string, std::map<std::string, int>> got;
  for (const Packet& p : node.Packets()) {
    // Messages without a MSGID are counted together under the empty string.
    for (const PktMessage& m : p.file.messages) ++got[Text(p.file.header.dest)][MsgIdOf(m)];
  }
  return got;
}
