// Processing of one message: read, choose the recipients, forward, then kill or write back.
#pragma once

#include <cstdint>

#include "halbo/address.h"
#include "halbo/arealist.h"
#include "msgapi/msgapi.h"

// The counts of one area scan; each wraps at 65536.
struct ScanCounts {
  uint16_t publicSeen = 0;
  uint16_t privateSeen = 0;
  uint16_t publicSent = 0;
  uint16_t privateSent = 0;
};

// What one area scan shares between its messages: the buffers (allocated once per area) and the
// number of the first message a copy of which could not be written (0: none).
struct ScanBuffers;
ScanBuffers* NewScanBuffers();
void FreeScanBuffers(ScanBuffers* buffers);
dword FirstUnwrittenMsg(const ScanBuffers* buffers);

// Handles message `number` (a real number or MSGNUM_NEXT) of CurrentArea.
void ProcessMessage(const AreaRec& area, dword number, ScanCounts* counts, ScanBuffers* buffers);

// The point number that `a` stands for under the boss `b` (0 when it is no point of b): a point
// written as zone:PointNet/point, or a point of b's net and node.
uint16_t PointNumberOf(const NodeAddr& a, const NodeAddr& b);

// Fills the 20-byte FTS date text "%d %b %y  %H:%M:%S" from a DOS date/time stamp (local time).
void FtscDateFromStamp(const MsgStamp& stamp, byte out[FTSC_DATE_SIZE]);
