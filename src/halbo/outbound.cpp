// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/outbound.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "halbo/config.h"
#include "halbo/packet.h"
#include "halbo/pktname.h"
#include "halbo/pktwalk.h"
#include "halbo/seams.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/syscount.h"

std::vector<PacketEntry> KnownPackets;
std::vector<uint32_t> WaitingPacketNames;
uint16_t KnownCount = 0;
uint16_t NextSlot = 0;

namespace {

constexpr int kCreateTries = 256;

// A packet was created since the packet directory was last synced.
bool g_namesUnsynced = false;
void (*g_beforeWaiting)() = nullptr;
constexpr char kFlavours[] = "OCHD";

[[noreturn]] void ExitNoOutbound() {
  std::printf("\nNo outbound found in cfgs !\n\n");
  ExitProcess(251);
}

// A table without room could not remember even the packet it has just created.
uint16_t TableSize() {
  return Settings.MaxPkt == 0 ? 1 : Settings.MaxPkt;
}

// Allocates the table for the configured size (once in a run; again only if the size changed).
void EnsureTable() {
  uint16_t size = TableSize();
  if (KnownPackets.size() == size) return;
  KnownPackets.assign(size, PacketEntry{});
  KnownCount = 0;
  NextSlot = 0;
}

bool IsFlavour(char c) {
  return c != '\0' && std::strchr(kFlavours, c) != nullptr;
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The packet directory of zone 0, or "" when its packet paths would not fit. Squish keeps its
// holding folder of packets as <outbound>.sq and opens it by that name, whatever case its search
// found: a folder of another case is taken only where no lower-case one exists (FindExisting
// prefers the exact name).
std::string PacketDirectory() {
  const std::string& outbound = OutboundFor(0);
  if (outbound.size() > kOutboundPathMax) return std::string();
  return outbound + kPacketFolderSuffix;
}

// The packet directory's host path ("" when its packet paths would not fit), found once in the
// run (again only when the outbound changes), so that no copy looks at the folder or builds its
// name again.
const std::string& PacketDirectoryHost() {
  static std::string outbound, host;
  static bool found = false;
  const std::string& current = OutboundFor(0);
  if (!found || current != outbound) {
    outbound = current;
    std::string dir = PacketDirectory();
    host = dir.empty() ? std::string() : FindExisting(dir);
    found = true;
  }
  return host;
}

// "NNNNNNNN.FUT" in the packet directory.
std::string PacketPath(const std::string& dir, std::string_view name, char flavour) {
  std::string path = dir;
  path += '/';
  path += name;
  path += '.';
  path += flavour;
  path += "UT";
  return path;
}

// An 8.3 name whose extension begins with a flavour letter: what a packet is called.
bool IsPacketName(std::string_view name) {
  return name.size() == 12 && name.find('.') == 8 && IsFlavour(Upper(name[9]));
}

// A packet's base name of eight hexadecimal digits (either case), as the name clock makes them.
bool ClockName(std::string_view name, uint32_t* value) {
  uint32_t v = 0;
  for (char c : name.substr(0, 8)) {
    char u = Upper(c);
    int digit = u >= '0' && u <= '9' ? u - '0' : u >= 'A' && u <= 'F' ? u - 'A' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  *value = v;
  return true;
}

}  // namespace

const std::string& OutboundFor(uint16_t zone) {
  if (Settings.Outbound.empty()) ExitNoOutbound();
  for (const OutboundEntry& e : Settings.Outbound) {
    if (e.zone == zone) return e.path;
  }
  return Settings.Outbound.back().path;
}

int OpenShared(std::string_view hostPath, FileAccess access, FileShare share, FileCreate create,
               unsigned permissions, int retries, FileInfo* info, FileError* error) {
  for (int retry = 0;; ++retry) {
    FileError e = FileError::None;
    int fd = FileOpenExact(hostPath, access, share, create, permissions, &e, info);
    if (error != nullptr) *error = e;
    if (fd >= 0) return fd;
    if (e != FileError::Locked || retry >= retries) return -1;
    if (g_beforeWaiting != nullptr) g_beforeWaiting();
    CrashPoint("waiting");
    SleepMillis(1000);
  }
}

void SetBeforeWaiting(void (*fn)()) {
  g_beforeWaiting = fn;
}

const std::string& PacketFolder() {
  return PacketDirectoryHost();
}

uint16_t ScanPackets() {
  SysGroupScope scope(SysGroup::Packets);
  std::string dir = PacketDirectory();
  EnsureTable();
  uint16_t size = TableSize();
  KnownCount = 0;
  WaitingPacketNames.clear();
  if (!dir.empty()) {
    const std::string& host = PacketDirectoryHost();
    for (const std::string& name : FindFiles(host, "*.?ut")) {
      if (!IsPacketName(name)) continue;
      uint32_t value = 0;
      if (ClockName(name, &value)) WaitingPacketNames.push_back(value);
      if (KnownCount >= size) continue;
      std::string path = host + "/" + name;
      int fd = OpenShared(path, FileAccess::Read, FileShare::DenyWrite, FileCreate::Existing, 0,
                          kOpenRetries);
      if (fd < 0) continue;
      uint8_t header[kPacketHeaderSize];
      size_t got = 0;
      bool read = FileReadAt(fd, 0, header, sizeof header, &got) && got == sizeof header;
      FileClose(fd);
      if (!read) continue;
      PacketEntry& entry = KnownPackets[KnownCount];
      entry = PacketEntry{};
      DecodePacketAddresses(header, &entry.orig, &entry.dest);
      std::memcpy(entry.name.data(), name.data(), entry.name.size());
      entry.flavour = Upper(name[9]);
      entry.path = std::move(path);
      ++KnownCount;
    }
  }
  NextSlot = KnownCount;
  return KnownCount;
}

bool SyncPacketNames() {
  if (!g_namesUnsynced) return true;
  SysGroupScope scope(SysGroup::Packets);
  // The counter is kept before any message of the new packets is marked: should the run die
  // after that, no later run takes a name that a packer may have bundled already.
  KeepNameClock();
  // The folders this run made hold the packet directory's own name; they are synced once.
  const std::string& packets = PacketDirectoryHost();
  while (!CreatedFolders.empty()) {
    std::string dir = FindExisting(CreatedFolders.front());
    if (dir != packets && !SyncDirectory(dir)) return false;
    CreatedFolders.erase(CreatedFolders.begin());
  }
  if (!SyncDirectory(packets)) return false;
  g_namesUnsynced = false;
  return true;
}

namespace {

// Says why a known packet is given up, where that is news for the sysop: a packet taken away (a
// packer or mailer at work) is not.
void SayGivenUp(const PacketEntry& e, FileError why) {
  if (why == FileError::Locked) {
    ConsoleAndLog("Packet %s is held by another program: left to it, a new one is started\n",
                  e.path.c_str());
  } else if (why != FileError::NotFound) {
    ConsoleAndLog("Packet %s cannot be written: left as it is, a new one is started\n",
                  e.path.c_str());
  }
}

// Checks the end of a packet that was waiting before the run, the first time it is chosen. A
// packet that does not end as one, or that cannot be opened or read now, is marked refused.
void CheckPacketEnd(PacketEntry* e) {
  FileInfo info;
  FileError why = FileError::None;
  int fd = OpenShared(e->path, FileAccess::ReadWrite, FileShare::DenyReadWrite,
                      FileCreate::Existing, 0, kOpenRetries, &info, &why);
  if (fd < 0) {
    SayGivenUp(*e, why);
    e->refused = true;
    return;
  }
  PacketWalk walk = WalkPacketFile(fd, info.size);
  bool ok = true;
  if (walk.verdict == PacketVerdict::Torn) {
    ok = RepairPacket(fd, walk);
    if (ok) {
      ConsoleAndLog("Packet %s ended in a torn message: %llu bytes cut off\n", e->path.c_str(),
                    static_cast<unsigned long long>(walk.dropped));
    }
  } else if (walk.verdict == PacketVerdict::Foreign) {
    ConsoleAndLog("Packet %s does not end as a packet: left as it is, a new one is started\n",
                  e->path.c_str());
    e->refused = true;
  } else if (walk.verdict == PacketVerdict::Unreadable) {
    ok = false;
  }
  FileClose(fd);
  if (!ok) {
    SayGivenUp(*e, FileError::Other);
    e->refused = true;
  }
  e->checked = true;
}

}  // namespace

const PacketEntry* ChoosePacket(const NodeAddr& orig, const NodeAddr& dest, char flavour) {
  SysGroupScope scope(SysGroup::Packets);
  flavour = Upper(flavour);
  // The letter becomes part of a file name: anything but a flavour letter is refused.
  if (!IsFlavour(flavour)) return nullptr;
  EnsureTable();
  uint16_t size = TableSize();

  // Every known packet lies in the packet directory: only a new one needs its path.
  for (uint16_t i = 0; i < KnownCount; ++i) {
    PacketEntry& e = KnownPackets[i];
    // The destination first: it is what tells the packets of an area apart.
    if (!SameAddress(e.dest, dest) || e.refused || e.flavour != flavour ||
        !SameAddress(e.orig, orig)) {
      continue;
    }
    if (!e.checked) CheckPacketEnd(&e);
    if (e.refused) continue;
    return &e;
  }

  const std::string& dir = PacketDirectoryHost();
  if (dir.empty()) return nullptr;
  std::string name, path;
  int fd = -1;
  for (int tries = 0; tries < kCreateTries && fd < 0; ++tries) {
    name = NextPacketName();
    path = PacketPath(dir, name, flavour);
    // A name is one name whatever its case, as on DOS: 0c41f2a1.out holds 0C41F2A1.OUT.
    if (PathExists(path)) continue;
    // Packets carry the links' passwords: readable by the node's user alone, as the tosser
    // makes its own files, whatever the umask (one that takes the owner's bits is undone).
    fd = OpenShared(path, FileAccess::Write, FileShare::DenyReadWrite, FileCreate::Exclusive, 0600,
                    kOpenRetries);
  }
  if (fd < 0) return nullptr;
  if ((CurrentUmask() & 0600) != 0) FileSetMode(fd, 0600);
  // The header goes in at once, so that the new file is a complete, empty packet from the start.
  // A file that cannot even take its header (a full disk) is ours and holds nothing: it goes,
  // rather than stay as an empty file for the mailer to trip over.
  uint8_t bytes[kPacketHeaderSize + 2] = {};
  EncodePacketHeader(MakePacketHeader(orig, dest, NowSeconds()), bytes);
  bool written = FileWriteAt(fd, 0, bytes, sizeof bytes);
  FileClose(fd);
  if (!written) {
    RemoveExact(path);
    return nullptr;
  }

  uint16_t slot = static_cast<uint16_t>(NextSlot % size);
  PacketEntry& entry = KnownPackets[slot];
  entry = PacketEntry{};
  entry.orig = orig;
  entry.dest = dest;
  std::memcpy(entry.name.data(), name.data(), entry.name.size());
  entry.flavour = flavour;
  entry.path = std::move(path);
  entry.checked = true;
  entry.created = true;
  g_namesUnsynced = true;
  NextSlot = static_cast<uint16_t>(slot + 1);
  if (KnownCount < size) ++KnownCount;
  return &entry;
}

const PacketEntry* ReplacePacket(const std::string& path, const NodeAddr& orig,
                                 const NodeAddr& dest, char flavour, FileError why) {
  bool said = false;
  for (uint16_t i = 0; i < KnownCount; ++i) {
    PacketEntry& e = KnownPackets[i];
    if (e.path != path) continue;
    if (!e.refused && !said) SayGivenUp(e, why);
    said = true;
    e.refused = true;
  }
  // A packet whose entry a full table has reused since is no longer chosen anyway.
  const PacketEntry* next = ChoosePacket(orig, dest, flavour);
  return next != nullptr && next->path != path ? next : nullptr;
}
