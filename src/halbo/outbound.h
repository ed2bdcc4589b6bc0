// SPDX-License-Identifier: GPL-2.0-or-later
// The packet directory, the table of packets known in this run, and the choice of the packet a
// copy goes into.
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
  std::string path;            // the file's host path, resolved once in the run
  bool checked = false;        // its end was checked in this run, or this run created it
  bool refused = false;        // it does not end as a packet: never chosen again in this run
  bool created = false;        // this run created it
};

// Entries 0 to KnownCount - 1 are valid; the table has room for Settings.MaxPkt entries (at
// least one). NextSlot is where the next new packet is recorded, modulo the table's size.
extern std::vector<PacketEntry> KnownPackets;
extern uint16_t KnownCount;
extern uint16_t NextSlot;

// How often a locked packet file is tried again, once a second.
constexpr int kOpenRetries = 15;

// The packet directory is the outbound of zone 0 with this suffix, Squish's holding folder.
constexpr char kPacketFolderSuffix[] = ".sq";

// The longest outbound path whose packet paths fit 143 characters (the directory suffix and the
// file name add 16).
constexpr size_t kOutboundPathMax = 127;

// The outbound path for a zone. With no outbound configured the process ends:
// "\nNo outbound found in cfgs !\n\n", exit code 251.
const std::string& OutboundFor(uint16_t zone);

// The packet directory's host path, or "" when its packet paths would not fit.
const std::string& PacketFolder();

// Learns the packets already waiting in the packet directory. Returns their number.
uint16_t ScanPackets();

// The names that the last ScanPackets found that are eight hexadecimal digits, as numbers (also
// those the table had no room for): the packet-name clock of the run starts above them.
extern std::vector<uint32_t> WaitingPacketNames;

// The packet that a copy for (orig, dest, flavour) goes into: the first known packet of that
// triple, else a new packet created under a new name from the name clock, with its header and
// end marker written, and recorded in the table. A known packet that was in the directory
// before the run has its end checked the first time it is chosen: a torn message at its end is
// cut off (console and log say so), and a file that does not end as a packet, or that cannot be
// opened or read (another program holds it beyond the retries, or took it away), is left alone
// and never chosen again, so a new packet takes its place. Returns the packet's entry, valid
// until the next call (a full table reuses its slots), or nullptr when no packet can be had (256
// names in use, a bad flavour, an outbound path too long).
const PacketEntry* ChoosePacket(const NodeAddr& orig, const NodeAddr& dest, char flavour);

// Gives up the known packet at `path` of (orig, dest, flavour), which cannot be opened now (held
// by another program beyond the retries, gone, or no packet any more: `why`), and returns the
// packet that takes its place, as ChoosePacket gives it (nullptr when none can be had). The
// packet given up is never chosen again in this run, so no copy waits for it a second time.
const PacketEntry* ReplacePacket(const std::string& path, const NodeAddr& orig,
                                 const NodeAddr& dest, char flavour, FileError why);

// Makes the names of the packets created since the last call durable: the packet-name clock
// kept in the run file (KeepNameClock), so that no later run takes them again once their
// messages are marked; one sync of the packet directory, and the first time also of the folders
// that this run created for it (and of the folder that holds the first of them). True when
// there was nothing to do. False when a folder cannot be synced (a clock that cannot be kept
// only makes the run wait for the clock at its end).
bool SyncPacketNames();

// Sets what is done before OpenShared waits for another program (nullptr: nothing): the caller
// lets go of what that program may be waiting for in its turn.
void SetBeforeWaiting(void (*fn)());

// Opens a file with a sharing mode; while another process holds it locked, waits a second and
// tries again, at most `retries` times. Returns the descriptor, or -1 (with the cause in *error,
// if given: Locked when it was held to the end). `hostPath` is taken as it stands (packet paths
// are resolved once in the run); *info as FileOpenExact gives it.
int OpenShared(std::string_view hostPath, FileAccess access, FileShare share, FileCreate create,
               unsigned permissions, int retries, FileInfo* info = nullptr,
               FileError* error = nullptr);
