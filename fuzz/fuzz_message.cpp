// SPDX-License-Identifier: GPL-2.0-or-later
// One message from fuzzed bytes through the whole of message processing: it is written into a
// fresh Squish base or *.MSG area, the area is scanned into packets, and the packets are walked.
// Every packet must end with its end marker and all of them together must hold as many copies as
// the scan's summary says were sent (fewer only when the disk was full); no message may be gone
// unless it was to be killed and its copies are out, and a later scan must find nothing new.
//
// The input: a fixed part of kFixed bytes (missing bytes are zero), then the fields from, to,
// subject, date text, origin text, control information and text, each ended by kSep; the text
// takes the rest and may hold kSep. The fixed part:
//    0  flags: 1 *.MSG area, 2 pass-through, 4 KillRemapped, 8 a Remap entry for the addressee,
//       0x10 the area has an address of its own, 0x20 text and control information stored with a
//       trailing zero byte, 0x40 two copies of the message, 0x80 the text stretched past what a
//       read takes
//    1  bits 0-2 the number of links (at most kMaxLinks), bits 3-4 AddToSeen addresses,
//       0x20 MaxPkt 1, 0x40 no control information, 0x80 a password for the first link
//    2  bit k: link k is on the marker line
//    3  0x01 the Remap name in capitals, 0x02 a commit point after every message, 0x04 the disk
//       full after the bytes of packets that the last word gives, 0x08 the date text of the
//       stored *.MSG messages wiped (the writer always fills it, a damaged file need not)
//    4  attributes (32 bits)      8  own address     16  the area's address
//   24  orig                     32  dest           40  date written (date, time)
//   44  PointNet                 46  Remap point    48  links, then AddToSeen addresses
//  120  the disk's room for packets
// Words are little-endian; an address is zone, net, node, point.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "halbo/arealist.h"
#include "halbo/config.h"
#include "halbo/outbound.h"
#include "halbo/outbox.h"
#include "halbo/packet.h"
#include "halbo/pktname.h"
#include "halbo/pktwalk.h"
#include "halbo/scan.h"
#include "halbo/seams.h"
#include "msgapi/msgapi.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/file.h"

namespace {

constexpr size_t kMaxLinks = 6;
constexpr size_t kMaxAddToSeen = 3;
constexpr size_t kLimitAt = 48 + 8 * (kMaxLinks + kMaxAddToSeen);
constexpr size_t kFixed = kLimitAt + 2;
constexpr char kSep = '\x1E';
constexpr size_t kStretch = 32100;  // past the 31998 text bytes a read takes
constexpr int64_t kClockStart = 1797760800;

struct Layout {
  std::string root, outbound, packets, squish, sdm;
};

const Layout& Dirs() {
  static const Layout dirs = [] {
    Layout d;
    d.root = ScratchDir();
    d.outbound = d.root + "/out";
    d.packets = d.outbound + ".sq";
    d.squish = d.root + "/sq";
    d.sdm = d.root + "/msg";
    for (const std::string* dir : {&d.packets, &d.squish, &d.sdm}) {
      if (!MakeDirectory(*dir)) std::abort();
    }
    // Packet paths that do not fit would fail every copy: the run would be one of a broken
    // node, not of the message.
    if (d.outbound.size() > kOutboundPathMax) {
      std::fprintf(stderr, "scratch folder %s too long for an outbound\n", d.root.c_str());
      std::abort();
    }
    return d;
  }();
  return dirs;
}

// Removes every entry of a folder, names with a leading dot included.
void Empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  for (const std::string& name : names) {
    if (unlink((dir + "/" + name).c_str()) != 0) std::abort();
  }
}

// The console: what the run prints goes to a memory file, read back for the summary lines.
int Console() {
  static const int fd = [] {
    int f = memfd_create("console", MFD_CLOEXEC);
    if (f < 0 || dup2(f, STDOUT_FILENO) < 0) std::abort();
    return f;
  }();
  return fd;
}

std::string TakeConsole() {
  std::fflush(stdout);
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(Console(), buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) std::abort();
  return text;
}

std::string g_console;  // of the current input, for the report of a failed check

[[noreturn]] void Fail(const char* what) {
  g_console += TakeConsole();
  std::fprintf(stderr, "%s\n--- console ---\n%s\n---\n", what, g_console.c_str());
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

struct Counts {
  unsigned publicSeen = 0, publicSent = 0, privateSeen = 0, privateSent = 0;
};

// The summary line that ends the scan of the area.
Counts Summary(const std::string& console) {
  size_t at = console.rfind("Public: ");
  Check(at != std::string::npos, "no summary line");
  Counts c;
  Check(std::sscanf(console.c_str() + at, "Public: %u, sent %u, Private: %u, sent %u",
                    &c.publicSeen, &c.publicSent, &c.privateSeen, &c.privateSent) == 4,
        "summary line unreadable");
  return c;
}

uint16_t Word(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

NodeAddr Addr(const uint8_t* p) {
  return NodeAddr{Word(p), Word(p + 2), Word(p + 4), Word(p + 6)};
}

NETADDR NetAddr(const uint8_t* p) {
  return NETADDR{Word(p), Word(p + 2), Word(p + 4), Word(p + 6)};
}

void Put(byte* field, size_t size, std::string_view text) {
  std::memset(field, 0, size);
  if (!text.empty()) std::memcpy(field, text.data(), std::min(text.size(), size));
}

struct Input {
  uint8_t fixed[kFixed] = {};
  std::string_view from, to, subj, date, origin, ctrl, text;
};

Input Split(const uint8_t* data, size_t size) {
  Input in;
  size_t n = std::min(size, kFixed);
  if (n > 0) std::memcpy(in.fixed, data, n);
  std::string_view rest(reinterpret_cast<const char*>(data) + n, size - n);
  for (std::string_view* field : {&in.from, &in.to, &in.subj, &in.date, &in.origin, &in.ctrl}) {
    size_t end = rest.find(kSep);
    *field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  in.text = rest;
  return in;
}

// Settings and the area as the configuration would leave them.
void Configure(const Input& in, AreaRec* area) {
  const uint8_t* f = in.fixed;
  ResetSettings();
  Settings.Address = Addr(f + 8);
  Settings.addressSet = true;
  Settings.PointNet = Word(f + 44);
  Settings.Outbound.push_front(OutboundEntry{Dirs().outbound, 0});
  Settings.Origin = std::string(in.origin.substr(0, kOriginMax));
  Settings.KillRemapped = (f[0] & 0x04) != 0;
  if (f[1] & 0x20) Settings.MaxPkt = 1;

  area->tag = "FUZZ.AREA";
  area->baseType = (f[0] & 0x01) ? MSGTYPE_SDM : MSGTYPE_SQUISH;
  area->path = area->baseType == MSGTYPE_SDM ? Dirs().sdm + "/" : Dirs().squish + "/area";
  area->passThru = (f[0] & 0x02) ? 1 : 0;
  area->primary = (f[0] & 0x10) ? Addr(f + 16) : Settings.Address;
  size_t links = std::min<size_t>(f[1] & 0x07, kMaxLinks);
  for (size_t k = 0; k < links; ++k) {
    NodeAddr link = Addr(f + 48 + 8 * k);
    area->linkList.items.push_back(link);
    if (f[2] & (1u << k)) area->markList.items.push_back(link);
  }
  SortAddrList(&area->linkList);
  SortAddrList(&area->markList);
  size_t seen = (f[1] >> 3) & 0x03;
  for (size_t k = 0; k < seen; ++k) {
    Settings.AddToSeen.items.push_back(Addr(f + 48 + 8 * (kMaxLinks + k)));
  }
  if ((f[1] & 0x80) && links > 0) {
    PasswordEntry p;
    p.addr = area->linkList.items[0];
    std::memcpy(p.password.data(), "PASSWORD", 8);
    Settings.Password.push_front(p);
  }
  if (f[0] & 0x08) {
    RemapEntry e;
    e.point = Word(f + 46);
    e.name = std::string(in.to.substr(0, XMSG_TO_SIZE));
    NormalizeName(&e.name);
    if (f[3] & 0x01) {
      for (char& c : e.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!e.name.empty()) Settings.Remap.push_front(e);
  }
}

// Writes the message (once or twice) into a new base. False when the layer refuses it.
bool WriteMessage(const Input& in, const AreaRec& area, dword copies) {
  const uint8_t* f = in.fixed;
  XMSG x{};
  x.attr = f[4] | f[5] << 8 | f[6] << 16 | static_cast<dword>(f[7]) << 24;
  Put(x.from, sizeof x.from, in.from);
  Put(x.to, sizeof x.to, in.to);
  Put(x.subj, sizeof x.subj, in.subj);
  Put(x.__ftsc_date, sizeof x.__ftsc_date, in.date);
  x.orig = NetAddr(f + 24);
  x.dest = NetAddr(f + 32);
  x.date_written = MsgStamp{Word(f + 40), Word(f + 42)};
  x.date_arrived = x.date_written;

  std::string text(in.text);
  if (f[0] & 0x80) {
    if (text.empty()) text = "x";
    while (text.size() < kStretch) text.append(text, 0, std::min(text.size(), kStretch));
  }
  std::string ctrl((f[1] & 0x40) ? std::string_view() : in.ctrl);
  if (f[0] & 0x20) {
    text.push_back('\0');
    if (!ctrl.empty()) ctrl.push_back('\0');
  }

  HAREA base = MsgOpenArea(area.path.c_str(), MSGAREA_CRIFNEC, area.baseType);
  if (base == nullptr) return false;
  bool ok = true;
  for (dword k = 0; k < copies && ok; ++k) {
    HMSG msg = MsgOpenMsg(base, MOPEN_CREATE, 0);
    if (msg == nullptr) {
      ok = false;
      break;
    }
    XMSG hdr = x;
    dword tlen = static_cast<dword>(text.size()), clen = static_cast<dword>(ctrl.size());
    ok = MsgWriteMsg(msg, 0, &hdr, reinterpret_cast<byte*>(text.data()), tlen, tlen, clen,
                     clen != 0 ? reinterpret_cast<byte*>(ctrl.data()) : nullptr) == 0;
    if (MsgCloseMsg(msg) != 0) ok = false;
  }
  if (MsgCloseArea(base) != 0) ok = false;
  if (ok && area.baseType == MSGTYPE_SDM && (f[3] & 0x08)) {
    // New messages are numbered from 2; the date text is the 20 bytes at 144 of the file.
    static const byte kNoDate[FTSC_DATE_SIZE] = {};
    for (dword n = 2; n < 2 + copies; ++n) {
      int fd = FileOpen(Dirs().sdm + "/" + std::to_string(n) + ".msg", FileAccess::Write,
                        FileShare::DenyNone, FileCreate::Existing);
      if (fd < 0 || !FileWriteAt(fd, 144, kNoDate, sizeof kNoDate)) std::abort();
      FileClose(fd);
    }
  }
  return ok;
}

bool InList(const NodeAddr& a, const AddrList& list) {
  for (const NodeAddr& b : list.items) {
    if (SameAddress(a, b)) return true;
  }
  return false;
}

// Walks every packet of the packet directory; returns the copies they hold.
uint64_t WalkPackets(const AreaRec& area, size_t* packets) {
  uint64_t copies = 0;
  *packets = 0;
  for (const std::string& name : FindFiles(Dirs().packets, "*")) {
    std::string path = Dirs().packets + "/" + name;
    int fd = FileOpenExact(path, FileAccess::Read, FileShare::DenyNone, FileCreate::Existing);
    Check(fd >= 0, "packet cannot be opened");
    uint64_t length = 0;
    Check(FileLength(fd, &length), "packet length unknown");
    Check(length >= kPacketHeaderSize + 2, "packet shorter than a header and its marker");
    uint8_t header[kPacketHeaderSize];
    size_t got = 0;
    Check(FileReadAt(fd, 0, header, sizeof header, &got) && got == sizeof header,
          "packet header unreadable");
    PacketWalk walk = WalkPacketFile(fd, length);
    FileClose(fd);
    Check(walk.verdict == PacketVerdict::Whole, "packet does not end with its end marker");
    Check(walk.end + 2 == length, "packet walk stopped short");
    NodeAddr orig, dest;
    DecodePacketAddresses(header, &orig, &dest);
    Check(SameAddress(orig, area.primary) != 0, "packet not from the area's address");
    Check(InList(dest, area.linkList), "packet for an address that is no link");
    copies += walk.messages;
    ++*packets;
  }
  return copies;
}

struct BaseState {
  dword messages = 0;
  dword high = 0;
  dword highWater = 0;
  bool allScanned = true;  // every Squish message carries MSGSCANNED
};

BaseState Look(const AreaRec& area) {
  BaseState s;
  HAREA base = MsgOpenArea(area.path.c_str(), MSGAREA_NORMAL, area.baseType);
  Check(base != nullptr, "area cannot be opened after the scan");
  s.messages = base->num_msg;
  s.high = base->high_msg;
  s.highWater = MsgGetHighWater(base);
  if (area.baseType == MSGTYPE_SQUISH) {
    for (dword n = 1; n <= base->high_msg; ++n) {
      HMSG msg = MsgOpenMsg(base, MOPEN_READ, n);
      Check(msg != nullptr, "message cannot be opened after the scan");
      XMSG x{};
      Check(MsgReadMsg(msg, &x, 0, 0, nullptr, 0, nullptr) != dword(-1),
            "message cannot be read after the scan");
      if (!(x.attr & MSGSCANNED)) s.allScanned = false;
      MsgCloseMsg(msg);
    }
  }
  Check(MsgCloseArea(base) == 0, "area cannot be closed after the scan");
  return s;
}

void Start() {
  setenv("TZ", "UTC", 1);
  tzset();
  Dirs();
  Console();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (Start(), true);
  (void)started;
  Input in = Split(data, size);
  const uint8_t* f = in.fixed;
  g_console.clear();

  // Every input starts from an empty node at the same moment.
  Empty(Dirs().packets);
  Empty(Dirs().squish);
  Empty(Dirs().sdm);
  UseFakeClock(kClockStart);
  PktNameClock = 0;
  OutboxAbandon();
  SetWriteLimit(SysGroup::Packets, UINT64_MAX);
  setenv("HALBO_TEST_BATCH", (f[3] & 0x02) ? "1" : "0", 1);
  ReadTestSeams();

  AreaRec area;
  Configure(in, &area);
  _minf minf{};
  minf.def_zone = Settings.Address.zone;
  if (MsgOpenApi(&minf) != 0) std::abort();
  const dword copies = (f[0] & 0x40) ? 2 : 1;
  if (!WriteMessage(in, area, copies)) {
    MsgCloseApi();
    return 0;
  }
  ScanPackets();
  TakeConsole();

  // The disk fills up after so many bytes of packets.
  if (f[3] & 0x04) SetWriteLimit(SysGroup::Packets, Word(f + kLimitAt));
  // Each scan is a run of one area: it ends when its last batch has settled.
  ScanArea(area);
  EndScans();
  g_console = TakeConsole();
  SetWriteLimit(SysGroup::Packets, UINT64_MAX);
  const bool failed = g_console.find(" not written for ") != std::string::npos;
  Counts c = Summary(g_console);
  const unsigned seen = c.publicSeen + c.privateSeen, sent = c.publicSent + c.privateSent;
  Check(seen <= copies, "more messages seen than there are");
  // Every copy of the message goes to the same links.
  const uint64_t perMessage = seen == 0 ? 0 : sent / seen;
  Check(perMessage * seen == sent, "the copies of one message went to different links");
  Check(perMessage <= area.linkList.count(), "more copies than links");
  size_t packets = 0;
  uint64_t held = WalkPackets(area, &packets);
  Check(failed ? held <= sent : held == sent, "the packets do not hold the copies that were sent");

  // Nothing is lost: a message is gone only when it was to be killed and all its copies are in
  // the packets; what stays is marked, and the mark stays below a message that failed.
  BaseState after = Look(area);
  bool mayKill = area.passThru || (f[4] & MSGKILL) != 0 || Settings.KillRemapped;
  Check(after.messages <= copies, "a message appeared");
  if (!mayKill) Check(after.messages == copies, "a message is gone");
  Check((copies - after.messages) * perMessage <= held, "a message is gone without its copies");
  if (failed) {
    Check(after.messages > 0 && after.highWater < after.high, "the mark passed a failed message");
  } else if (area.baseType == MSGTYPE_SQUISH) {
    Check(after.allScanned, "a message stays unmarked");
    Check(after.highWater == after.high, "the mark did not move to the end");
  } else if (after.messages > 0) {
    Check(after.highWater == after.high, "the mark did not move to the end");
  }

  // With room on the disk again, one scan finishes what the first left; a scan after that finds
  // nothing new and writes nothing.
  if (failed) {
    ScanArea(area);
    EndScans();
    g_console += TakeConsole();
    Check(Summary(g_console).publicSeen + Summary(g_console).privateSeen > 0,
          "a failed message was not tried again");
    held = WalkPackets(area, &packets);
    BaseState done = Look(area);
    Check(done.messages <= after.messages, "a message appeared");
    Check((copies - done.messages) * perMessage <= held, "a message is gone without its copies");
  }
  ScanArea(area);
  EndScans();
  g_console += TakeConsole();
  Counts again = Summary(g_console);
  Check(again.publicSeen + again.privateSeen == 0, "a message was processed twice");
  size_t packetsAgain = 0;
  Check(WalkPackets(area, &packetsAgain) == held && packetsAgain == packets,
        "the last scan wrote packets");

  if (MsgCloseApi() != 0) Fail("message-base layer cannot be closed");
  return 0;
}
