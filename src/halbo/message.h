// SPDX-License-Identifier: GPL-2.0-or-later
// Processing of one message: read, choose the recipients, hand the copies to the outbox, and
// leave what is to be done to the base (kill or write back) for the commit point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halbo/address.h"
#include "halbo/arealist.h"
#include "halbo/areamark.h"
#include "msgapi/msgapi.h"
#include "platform/fifo.h"

// The counts of one area scan, wide enough for any area a run can meet.
struct ScanCounts {
  uint32_t publicSeen = 0;
  uint32_t privateSeen = 0;
  uint32_t publicSent = 0;
  uint32_t privateSent = 0;
  // Squish messages that another writer removed while the walk read the area (a purge): passed
  // over, not damaged.
  uint32_t removed = 0;
};

// What a processed message leaves to be done to its base once every copy of it is on disk.
enum class WriteBackKind : uint8_t {
  Kill,        // pass-through area or MSGKILL
  RewriteSdm,  // the cut text, the full tail and the control information
  MarkSquish,  // MSGSCANNED and MSGSENT in the header
};

struct WriteBack {
  uint32_t seq = 0;  // the message's place among the processed messages of the area
  dword number = 0;  // its number when it was read, for the messages about it
  UMSGID uid = 0;    // finds it again after kills have renumbered a Squish base
  WriteBackKind kind = WriteBackKind::MarkSquish;
  bool failed = false;  // a copy could not be written: the message stays as it is
  XMSG hdr{};
  uint64_t forwardedId = 0;  // *.MSG: its identity (ForwardedIdOf)
  // RewriteSdm: the length of the text as sent (the text itself is read again from the base,
  // which keeps it for the rewrite), the tail and the control string.
  dword textLen = 0;
  std::string tail;
  std::string ctrl;
  size_t Bytes() const { return textLen + tail.size() + ctrl.size(); }
};

// The buffers of one walk, allocated for the walk of an area and used for every message of it.
struct ScanBuffers {
  std::vector<char> TextBuf;
  std::vector<char> CtrlBuf;
  std::string FullTail;
  std::string StrippedTail;
  ScanBuffers();
};

// What one area scan leaves to be done to its base: the write-backs of the messages processed
// and not yet applied, in message order, until the commit points that settle them.
struct AreaWriteBacks {
  uint32_t area = 0;  // the scan's number in the run, which its copies' tags carry
  Fifo<WriteBack> pending;
  uint32_t nextSeq = 0;
  size_t pendingBytes = 0;  // text, tail and control bytes of the messages in `pending`
  // The first message (in the walk's order) a copy of which could not be written: the area's
  // mark stays below it.
  bool anyFailed = false;
  uint32_t firstFailedSeq = 0;
  UMSGID firstFailedUid = 0;
  // An area that keeps its mark in Halbo's file: the message read last, so that the mark needs
  // no second read of it.
  bool trackLast = false;
  MarkedMessage lastRead;
  // A Squish message from this number on that cannot be opened or read is one that another
  // program is still creating (messages are added at the end): the area's mark stays below it.
  dword youngFrom = 0;
  // The first message that could not be read yet; a *.MSG one ends the walk before it.
  bool held = false;
  dword heldNumber = 0;
  UMSGID heldUid = 0;
  bool stopWalk = false;
  // *.MSG: what this run forwarded from the area; a walk of it again passes over what an
  // earlier walk forwarded.
  ForwardedSet forwarded;
};

// How many of an area's last messages may be ones that another program is still creating: a
// message older than that which cannot be read is damaged, and the mark passes it, so that a
// damaged message costs a later run no more than the reading of this many messages.
constexpr dword kYoungMessages = 16;

// Marks the write-back `wb` failed (none of it will be done) and remembers the first such
// message of the area.
void MarkFailed(AreaWriteBacks* backs, WriteBack* wb);

// Handles message `number` (a real number or MSGNUM_NEXT) of CurrentArea: its copies go to the
// outbox and its write-back to backs->pending.
void ProcessMessage(const AreaRec& area, dword number, ScanCounts* counts, ScanBuffers* buffers,
                    AreaWriteBacks* backs);

// Kills or writes back one message of the open area `handle` as its write-back says; a rewrite
// reads the message's text into `text` (room for 32000 bytes) first.
void ApplyWriteBack(const AreaRec& area, HAREA handle, WriteBack* wb, char* text);

// The point number that `a` stands for under the boss `b` (0 when it is no point of b): a point
// written as zone:PointNet/point, or a point of b's net and node.
uint16_t PointNumberOf(const NodeAddr& a, const NodeAddr& b);

// Fills the 20-byte FTS date text "%d %b %y  %H:%M:%S" from a DOS date/time stamp (local time).
void FtscDateFromStamp(const MsgStamp& stamp, byte out[FTSC_DATE_SIZE]);
