#include "halbo/outbound.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "halbo/config.h"
#include "halbo/packet.h"
#include "halbo/pktname.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/process.h"

std::vector<PacketEntry> KnownPackets;
uint16_t KnownCount = 0;
uint16_t NextSlot = 0;

namespace {

constexpr int kCreateTries = 256;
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
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The packet directory of zone 0, or "" when its packet paths would not fit.
std::string PacketDirectory() {
  const std::string& outbound = OutboundFor(0);
  if (outbound.size() > kOutboundPathMax) return std::string();
  return outbound + ".SQ";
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

}  // namespace

const std::string& OutboundFor(uint16_t zone) {
  if (Settings.Outbound.empty()) ExitNoOutbound();
  for (const OutboundEntry& e : Settings.Outbound) {
    if (e.zone == zone) return e.path;
  }
  return Settings.Outbound.back().path;
}

int OpenShared(std::string_view path, FileAccess access, FileShare share, FileCreate create,
               unsigned permissions, int retries) {
  for (int retry = 0;; ++retry) {
    FileError error = FileError::None;
    int fd = FileOpen(path, access, share, create, permissions, &error);
    if (fd >= 0) return fd;
    if (error != FileError::Locked || retry >= retries) return -1;
    SleepMillis(1000);
  }
}

uint16_t ScanPackets() {
  std::string dir = PacketDirectory();
  EnsureTable();
  uint16_t size = TableSize();
  KnownCount = 0;
  if (!dir.empty()) {
    for (const std::string& name : FindFiles(dir, "*.?ut")) {
      if (KnownCount >= size) break;
      if (!IsPacketName(name)) continue;
      int fd = OpenShared(dir + "/" + name, FileAccess::Read, FileShare::DenyWrite,
                          FileCreate::Existing, 0, kOpenRetries);
      if (fd < 0) continue;
      uint8_t header[kPacketHeaderSize];
      size_t got = 0;
      bool read = FileReadAt(fd, 0, header, sizeof header, &got) && got == sizeof header;
      FileClose(fd);
      if (!read) continue;
      PacketEntry& entry = KnownPackets[KnownCount];
      DecodePacketAddresses(header, &entry.orig, &entry.dest);
      std::memcpy(entry.name.data(), name.data(), entry.name.size());
      entry.flavour = Upper(name[9]);
      ++KnownCount;
    }
  }
  NextSlot = KnownCount;
  return KnownCount;
}

int WriteMsgToPacket(const NodeAddr& orig, const NodeAddr& dest, char flavour,
                     const uint8_t* msgHeader, uint16_t msgHeaderLen, const char* areaLine,
                     const char* ctrlLines, const char* text, uint32_t textLen, const char* tail) {
  flavour = Upper(flavour);
  // The letter becomes part of a file name: anything but a flavour letter is refused.
  if (!IsFlavour(flavour)) return 1;
  std::string dir = PacketDirectory();
  if (dir.empty()) return 1;
  EnsureTable();
  uint16_t size = TableSize();

  const PacketEntry* known = nullptr;
  for (uint16_t i = 0; i < KnownCount; ++i) {
    const PacketEntry& e = KnownPackets[i];
    if (e.flavour == flavour && SameAddress(e.orig, orig) && SameAddress(e.dest, dest)) {
      known = &e;
      break;
    }
  }

  int fd = -1;
  if (known != nullptr) {
    std::string path =
        PacketPath(dir, std::string_view(known->name.data(), known->name.size()), flavour);
    fd = OpenShared(path, FileAccess::Write, FileShare::DenyReadWrite, FileCreate::Existing, 0,
                    kOpenRetries);
    if (fd < 0) return 1;
  } else {
    std::string name;
    for (int tries = 0; tries < kCreateTries && fd < 0; ++tries) {
      name = NextPacketName();
      std::string path = PacketPath(dir, name, flavour);
      // A name is one name whatever its case, as on DOS: 0c41f2a1.out holds 0C41F2A1.OUT.
      if (PathExists(path)) continue;
      fd = OpenShared(path, FileAccess::Write, FileShare::DenyReadWrite, FileCreate::Exclusive,
                      0666, kOpenRetries);
    }
    if (fd < 0) return 1;
    uint16_t slot = static_cast<uint16_t>(NextSlot % size);
    PacketEntry& entry = KnownPackets[slot];
    entry.orig = orig;
    entry.dest = dest;
    std::memcpy(entry.name.data(), name.data(), entry.name.size());
    entry.flavour = flavour;
    NextSlot = static_cast<uint16_t>(slot + 1);
    if (KnownCount < size) ++KnownCount;
  }

  int result = AppendToPacket(fd, orig, dest, msgHeader, msgHeaderLen, areaLine, ctrlLines, text,
                              textLen, tail);
  if (!FileClose(fd)) result = 1;
  return result;
}
