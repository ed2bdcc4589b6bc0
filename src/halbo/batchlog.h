// SPDX-License-Identifier: GPL-2.0-or-later
// What the run's journal says of each batch, so that a batch is all or nothing across a crash,
// its copies in the packets included. Before its copies are written: which packets it writes,
// and what each of them was then (its identity on disk and its length). Once they are all on
// disk: what settling it does to its messages (marked scanned and sent, killed) and to the marks
// of its areas. The next run finishes each batch that a crash left: a batch that was settled
// is settled again (what was done already stays done), and one that was not has its packets cut
// back, each that is still the same file to its length before the batch, so that the next walk
// sends its messages once. Two phases of one commit; the packets, which cannot undo a write on
// their own, are made to by their remembered lengths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi/msgapi.h"

// A packet as a batch found it, before it wrote into it.
struct PacketBefore {
  std::string path;  // host path
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  bool created = false;  // this run made it: with nothing of its own, a cut back removes it
};

enum class SettleKind : uint8_t {
  Mark = 1,  // Squish: MSGSCANNED and MSGSENT set in its header
  Kill = 2,
};

// What settling does to one message: Squish messages by UMSGID, *.MSG ones by number, with the
// identity of their header (SdmIdentity) so that a number used again is never killed.
struct Settlement {
  SettleKind kind = SettleKind::Mark;
  uint32_t id = 0;
  uint32_t check = 0;
};

// What settling does to one area: its messages, and for a Squish area the mark it ends with
// (the UMSGID of the last message at or below it).
struct AreaSettlement {
  word type = MSGTYPE_SQUISH;
  std::string path;  // as the area line gives it
  bool hasMark = false;
  UMSGID mark = 0;
  std::vector<Settlement> messages;
};

struct BatchNote {
  bool intent = false;  // the packets of a batch, before; else what it settles
  uint32_t batch = 0;
  std::vector<PacketBefore> packets;
  std::vector<AreaSettlement> areas;
};

// The note of a batch's packets before it writes them, and of its settling.
std::string EncodeIntent(uint32_t batch, const std::vector<PacketBefore>& packets);
std::string EncodeSettled(uint32_t batch, const std::vector<AreaSettlement>& areas);
// Reads a note; false when it is none of ours or is cut short.
bool DecodeNote(std::string_view bytes, BatchNote* note);

// The identity of a *.MSG message for its kill: author, addressee, subject and dates.
uint32_t SdmIdentity(const XMSG& hdr);

// What the next run did with the notes of an interrupted run.
struct BatchRecovery {
  uint32_t settled = 0;  // messages marked or killed again
  uint32_t cutBack = 0;  // packets cut back (or removed, when the batch had made them)
  uint32_t changed = 0;  // packets of a batch to cut back that are no longer as it left them
};

// Finishes the batches that the notes of an interrupted run's journal describe, before any area
// is opened: settles again what was settled, cuts back the packets of a batch that was not, and
// makes it all durable. Lines of its own say what it could not do. False when a packet or base
// could not be written (the journal then stays for a later run).
bool FinishBatches(const std::vector<std::string>& notes, BatchRecovery* done);
