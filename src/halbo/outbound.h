// The packet directory and the table of packets known in this run.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halbo/address.h"
#include "platform/file.h"

// One known packet: the triple it serves and the file it lives in.
struct PacketEntry {
  NodeAddr orig;
  NodeAddr dest;
  std::array<char, 8> name{};  // base name of the file, no terminator
  char flavour = 'O';          // upper case, one of "OCHD"
};

// Entries 0 to KnownCount - 1 are valid; the table has room for Settings.MaxPkt entries (at
// least one). NextSlot is where the next new packet is recorded, modulo the table's size.
extern std::vector<PacketEntry> KnownPackets;
extern uint16_t KnownCount;
extern uint16_t NextSlot;

// How often a locked packet file is tried again, once a second.
constexpr int kOpenRetries = 15;

// The longest outbound path whose packet paths fit 143 characters (the directory suffix and the
// file name add 16).
constexpr size_t kOutboundPathMax = 127;

// The outbound path for a zone. With no outbound configured the process ends:
// "\nNo outbound found in cfgs !\n\n", exit code 251.
const std::string& OutboundFor(uint16_t zone);

// Learns the packets already waiting in the packet directory. Returns their number.
uint16_t ScanPackets();

// Appends one message to the packet for (orig, dest, flavour), creating a packet under a new
// name when none is known. Returns 0, or 1 when nothing or not all of it could be written.
int WriteMsgToPacket(const NodeAddr& orig, const NodeAddr& dest, char flavour,
                     const uint8_t* msgHeader, uint16_t msgHeaderLen, const char* areaLine,
                     const char* ctrlLines, const char* text, uint32_t textLen, const char* tail);

// Opens a file with a sharing mode; while another process holds it locked, waits a second and
// tries again, at most `retries` times. Returns the descriptor, or -1.
int OpenShared(std::string_view path, FileAccess access, FileShare share, FileCreate create,
               unsigned permissions, int retries);
