// SPDX-License-Identifier: GPL-2.0-or-later
// The Squish base type inside the layer: the open base (header and index in memory), an open
// message, and the frame and index operations that squish.cpp and squish_msg.cpp share.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "msgapi/format.h"
#include "msgapi/internal.h"

// The index in memory, with a gap: deleting at or near the current position (the walk kills the
// message it has just read) costs nothing per message, so killing every message of a walk stays
// linear in the size of the base.
struct IndexBuffer {
  std::vector<SqIdx> buf;
  size_t gapStart = 0;
  size_t gapEnd = 0;
};

size_t IndexSize(const IndexBuffer& ix);
const SqIdx& IndexAt(const IndexBuffer& ix, size_t i);
void IndexSet(IndexBuffer* ix, size_t i, const SqIdx& r);
void IndexErase(IndexBuffer* ix, size_t i);
void IndexPush(IndexBuffer* ix, const SqIdx& r);
void IndexAssign(IndexBuffer* ix, std::vector<SqIdx> records);
// Position of the last record whose UMSGID is not above `uid`, +1 (0 when there is none).
size_t IndexUpperBound(const IndexBuffer& ix, UMSGID uid);
// Position of the record with exactly `uid`, or IndexSize when there is none.
size_t IndexFind(const IndexBuffer& ix, UMSGID uid);

// Bytes of the .sqd read ahead during a walk, so that a message costs no host read of its own.
// The block is kept equal to the file by every write of the layer; it is trusted only under
// MsgLock (no other process writes then) and dropped when the lock goes or the header changed.
// There is one block for all open areas, of the area that read last: however many areas a run
// holds open, the memory is one block's.
struct ReadAhead {
  std::vector<byte> bytes;
  uint64_t start = 0;
  size_t length = 0;  // 0: nothing cached
  const SquishArea* owner = nullptr;
};

struct SquishArea {
  std::string sqdPath;
  std::string sqiPath;
  int sqd = -1;
  int sqi = -1;
  bool writable = false;
  SqBase hdr;
  byte rawHdr[kBaseHeaderSize] = {};  // the header as last read or written, to notice changes
  IndexBuffer index;
  size_t dirtyLo = 0;  // index records [dirtyLo, dirtyHi) differ from the file
  size_t dirtyHi = 0;
  bool indexDirty = false;
  int lockCount = 0;      // MsgLock nesting
  bool lockHeld = false;  // the byte-0 lock is ours (MsgLock or one modifying call)
  bool commitFailed = false;
  // Under MsgLock the header and index changes wait for the unlock (or MsgCommitArea), and so do
  // the frames of killed messages, which join the free chain only once no index on disk names
  // them: the files always describe one state of the base, a crash or not.
  bool headerDirty = false;
  SqBase committed;                                  // the header as of the last commit
  std::vector<std::pair<dword, SqFrame>> pendingFree;  // killed, not yet on the free chain
  // What this handle changed since its last commit, by UMSGID: when another writer has changed
  // the base meanwhile (a tosser that gave up waiting for the lock writes without it), the base
  // is read again as that writer left it and these changes are made once more on it.
  std::vector<UMSGID> killedSince;
  std::vector<std::pair<UMSGID, XMSG>> rewrittenSince;
  bool markSince = false;
  UMSGID markUidSince = 0;
  HAREA owner = nullptr;    // the handle whose current position a kill moves
  int64_t headerAt = 0;     // when the header was last read or written (NowMillis)
  // Which files the descriptors are. A packer writes a new .sqd, renames it over the old one and
  // rewrites the .sqi in place, without the lock: a descriptor may come to name a file that is no
  // longer the base. Checked with the header, before the index or header is written.
  uint64_t sqdDevice = 0;
  uint64_t sqdInode = 0;
  uint64_t sqiDevice = 0;
  uint64_t sqiInode = 0;
  bool sqiKnown = false;      // the .sqi's identity is taken at its first check
  int64_t filesAt = 0;        // when the paths were last found to name the open files
  size_t settledAtCheck = 0;  // SettledCount then
  // What this handle settled since it was opened, by UMSGID: the attribute bits that its header
  // writes added, its kills, its mark. On a base that replaced the one it opened, they are made
  // once more. The bits are kept as runs of messages that stood one after the other in the
  // index, as a walk marks them: a few bytes for an area of any size.
  struct SettledRun {
    UMSGID from = 0;
    UMSGID to = 0;
    dword bits = 0;
  };
  std::vector<SettledRun> settledBits;
  size_t settledMarks = 0;  // the messages the runs hold
  std::vector<UMSGID> settledKills;
  bool settledMark = false;
  UMSGID settledMarkUid = 0;
  dword reopened = 0;     // times the files were found replaced and opened again
  bool lastGone = false;  // the last open of a message failed: another writer removed it
  ~SquishArea();
};

struct SquishMsg {
  word mode = MOPEN_READ;
  bool isNew = false;      // MOPEN_CREATE of a new message: nothing on disk before the first write
  bool replacing = false;  // MOPEN_CREATE of an existing message
  bool written = false;    // a write has been done on this handle
  UMSGID umsgid = 0;
  dword ofs = 0;  // frame offset (the old frame while a replacement is not yet written)
  SqFrame frame;
  XMSG xmsg{};
  dword writePos = 0;  // running text position for appending writes
};

SquishArea& Sq(HAREA area);
// Copies num_msg, high_msg and high_water from the header into the caller's fields.
void SqSyncFields(HAREA area);

// Takes the byte-0 lock for one modifying call (nothing to do under MsgLock) and brings the
// header and index up to date. False with msgapierr set when it cannot.
bool SqBeginExclusive(SquishArea& a);
// Reads the header and index again as the base is now, under the lock (taken for this and let go
// again where MsgLock does not hold it; under MsgLock this handle's changes are made again on
// what another writer left). False with msgapierr set when it cannot.
bool SqReadAgain(SquishArea& a);
// Ends what SqBeginExclusive began: releases a lock taken for the call.
void SqEndExclusive(SquishArea& a);
// Ends a change: writes what SqFlush writes, unless MsgLock defers it to the unlock.
bool SqCommit(SquishArea& a);
// Writes what changes wait, once it has checked that the base on disk is still the one this
// handle last read or wrote (else it reads the base again and makes its changes on that): the
// index records, then the header, then the index cut to its count, then the frames of killed
// messages onto the free chain and the header again. The base opens at every step between, a
// crash or not, and reads as before the changes or as after them: a header that still counts
// the records that kills took away finds blank filler records there, which are no messages.
bool SqFlush(SquishArea& a);
// Writes changed index records, and blank fillers where the header on disk counts records past
// the new end; the file keeps its length.
bool SqFlushIndex(SquishArea& a);
void SqMarkIndex(SquishArea& a, size_t lo, size_t hi);

// Reads n bytes of the .sqd at `ofs` through the read-ahead block. False when they cannot all be
// read.
bool SqRead(SquishArea& a, uint64_t ofs, void* buf, size_t n);
// The same for a part of the message whose frame begins at `frame` (its header, control info or
// text): the walk's reads, the only ones that fill a new block, which then begins at the frame.
bool SqReadMessage(SquishArea& a, uint64_t frame, uint64_t ofs, void* buf, size_t n);
// Writes n bytes of the .sqd at `ofs` and keeps the read-ahead block equal to the file.
bool SqWrite(SquishArea& a, uint64_t ofs, const void* buf, size_t n);
void SqDropReadAhead(SquishArea& a);

// Reads and checks the frame header at `ofs`: inside the data area, the frame id, links and
// length within end_frame; a message frame also needs room for its XMSG and control info.
// False with MERR_BADF.
bool SqReadFrame(SquishArea& a, dword ofs, SqFrame* f);
bool SqFrameValid(const SquishArea& a, dword ofs, const SqFrame& f);
bool SqMessageFrameValid(const SquishArea& a, dword ofs, const SqFrame& f);
bool SqWriteFrameHeader(SquishArea& a, dword ofs, const SqFrame& f);
// Sets the next (`next` true) or prev link of the frame at `ofs`, after checking it is a frame.
bool SqSetLink(SquishArea& a, dword ofs, bool next, dword value);
// The same for a frame the caller has just checked.
bool SqWriteLink(SquishArea& a, dword ofs, bool next, dword value);
// Reads message k's (0-based) frame header and XMSG and checks that they are that message: a
// valid frame whose XMSG, where it carries a UMSGID, carries the index record's (a frame that a
// purge freed and gave to a newer message names that one). False with msgapierr set (MERR_NOENT
// for a message with no frame yet). The XMSG is decoded only where `x` is given.
bool SqLoadAt(SquishArea& a, size_t k, SqFrame* f, XMSG* x);
// Where an XMSG keeps its UMSGID.
constexpr size_t kXmsgUmsgidAt = 214;
// Notes that the header write of message k (0-based) added `bits` to its attributes.
void SqNoteSettledBits(SquishArea& a, size_t k, dword bits);
// Writes the XMSG of message k (0-based) into its frame and its hash into the index record.
bool SqWriteXmsgAt(SquishArea& a, size_t k, const XMSG& x);
// After a modifying call failed: a call that failed before its commit leaves the header as the
// file holds it; one whose commit failed keeps its change in memory for the next commit.
void SqAbort(SquishArea& a);

// Puts the frame at `ofs` onto the tail of the free chain. False when a link cannot be written.
bool SqFreeFrame(SquishArea& a, dword ofs, SqFrame f);

// Removes message k (1-based) under exclusive access: relinks its neighbours, removes its index
// record and moves the current position; its frame goes onto the free chain at the next flush.
bool SqKillAt(HAREA area, size_t k);
