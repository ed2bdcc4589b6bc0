// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/scan.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/report.h"
#include "halbo/areamark.h"
#include "halbo/message.h"
#include "halbo/msgapi_report.h"
#include "halbo/outbound.h"
#include "halbo/outbox.h"
#include "halbo/seams.h"

HAREA CurrentArea = nullptr;

namespace {

// A commit point comes when the copies buffered for the packets reach this many bytes, or the
// texts held for *.MSG write-backs reach kWriteBackBytes: the memory a run needs stays bounded
// whatever the size of the area, and each flush is big enough to cost few system calls.
constexpr size_t kBatchBytes = 8u << 20;
constexpr size_t kWriteBackBytes = 2u << 20;

const AreaRec* g_area = nullptr;
ScanBuffers* g_buffers = nullptr;
// The first g_inFlight write-backs of g_buffers->pending belong to copies that have been written
// to their packets and not yet synced.
size_t g_inFlight = 0;

// Reports the copies that could not be written, in the order of their messages and recipients,
// and keeps their messages as they are.
void ReportFailures(std::vector<CopyTag>* failed) {
  std::sort(failed->begin(), failed->end(), [](const CopyTag& a, const CopyTag& b) {
    return a.seq != b.seq ? a.seq < b.seq : a.recipient < b.recipient;
  });
  std::deque<WriteBack>& pending = g_buffers->pending;
  for (const CopyTag& tag : *failed) {
    WriteBack& wb = pending[tag.seq - pending.front().seq];
    ConsoleAndLog("Error: msg n. %lu not written for %s !\n", static_cast<unsigned long>(wb.number),
                  FormatAddress(tag.dest).c_str());
    MarkFailed(g_buffers, &wb);
  }
}

// Syncs every packet written since the last commit point, then applies the write-backs of the
// messages whose copies those were, in message order.
//
// The one rule that keeps every message safe: nothing kills, rewrites or marks a message before
// every packet holding a copy of it is on disk. A write-back is applied only here, after
// OutboxSync has returned, and only if none of its copies failed.
void Settle() {
  std::vector<CopyTag> failed;
  OutboxSync(&failed);
  ReportFailures(&failed);
  // A packet's data on disk is not enough: its name must be too.
  if (g_inFlight > 0 && !SyncPacketNames()) {
    ConsoleAndLog(
        "Error: the packet folder cannot be synced: the messages of this batch are "
        "left as they are\n");
    for (size_t i = 0; i < g_inFlight; ++i) MarkFailed(g_buffers, &g_buffers->pending[i]);
  }
  CrashPoint("synced");
  std::deque<WriteBack>& pending = g_buffers->pending;
  bool applied = g_inFlight > 0;
  for (; g_inFlight > 0; --g_inFlight) {
    WriteBack& wb = pending.front();
    ApplyWriteBack(*g_area, &wb, g_buffers->TextBuf.data());
    g_buffers->pendingBytes -= wb.Bytes();
    pending.pop_front();
  }
  // The rewrites of the batch go into the area's journal, which is synced, then in place.
  if (applied && g_area->baseType == MSGTYPE_SDM && MsgCommitArea(CurrentArea) != 0) {
    ReportMsgApiError();
  }
  CrashPoint("marked");
}

// Writes the copies buffered since the last commit point into their packets; they are synced at
// the next commit point, while the following messages are processed.
void Launch() {
  std::vector<CopyTag> failed;
  OutboxWrite(&failed);
  ReportFailures(&failed);
  CrashPoint("written");
  g_inFlight = g_buffers->pending.size();
}

bool BatchFull() {
  size_t current = g_buffers->pending.size() - g_inFlight;
  uint32_t bound = BatchMessageBound();
  if (bound != 0) return current >= bound;
  uint64_t bytes = BatchByteBound() != 0 ? BatchByteBound() : kBatchBytes;
  return OutboxBufferedBytes() >= bytes || g_buffers->pendingBytes >= kWriteBackBytes;
}

// A commit point: the batch before this one settles, this one is written. At the end of the area
// (`final`) it settles as well.
void Commit(bool final) {
  Settle();
  Launch();
  if (final) Settle();
}

// Where the walk stands, in a form that survives the write-backs of a commit point: a Squish
// message's UMSGID (kills renumber the base, and reopening messages moves the current one), a
// *.MSG message's number (which is its file's).
UMSGID WalkPosition(const AreaRec& area) {
  dword cur = CurrentArea->cur_msg;
  if (area.baseType == MSGTYPE_SDM || cur == 0) return cur;
  return MsgMsgnToUid(CurrentArea, cur);
}

// The number of the message after that position, as MSGNUM_NEXT would have found it.
dword NextAfter(const AreaRec& area, UMSGID position) {
  if (area.baseType == MSGTYPE_SDM) return position + 1;
  return MsgUidToMsgn(CurrentArea, position, UID_PREV) + 1;
}

// Says what the opening of the area completed or refused of an interrupted run's rewrites.
void ReportRecovery(const AreaRec& area) {
  RECOVERY r;
  if (MsgGetRecovery(CurrentArea, &r) != 0) return;
  const char* tag = area.tag.c_str();
  if (r.state == RECOVERY_REFUSED) {
    ConsoleAndLog(
        "Area %s: the journal %s is damaged at byte %llu: none of it is applied, it is "
        "kept as %s\n",
        tag, r.journal.c_str(), static_cast<unsigned long long>(r.damagedAt), r.keptAs.c_str());
    return;
  }
  if (r.state != RECOVERY_REPLAYED) return;
  if (r.applied > 0) {
    ConsoleAndLog(
        "Area %s: %lu rewrites that an interrupted run left unfinished were completed "
        "from %s\n",
        tag, static_cast<unsigned long>(r.applied), r.journal.c_str());
  }
  if (r.skipped > 0) {
    ConsoleAndLog(
        "Area %s: %lu rewrites of the journal were left out: their messages are gone "
        "or have changed since\n",
        tag, static_cast<unsigned long>(r.skipped));
  }
  if (r.tornBytes > 0) {
    ConsoleAndLog(
        "Area %s: the journal ended in %llu bytes that the interruption cut short: "
        "dropped, none of it had been written to the messages\n",
        tag, static_cast<unsigned long long>(r.tornBytes));
  }
}

}  // namespace

void ScanArea(const AreaRec& area) {
  ConsoleAndLog("Processing area %s\n", area.tag.c_str());
  CurrentArea = MsgOpenArea(area.path.c_str(), MSGAREA_NORMAL, area.baseType);
  if (CurrentArea == nullptr) {
    ReportMsgApiError();
    return;
  }
  if (MsgLock(CurrentArea) != 0) {
    ReportMsgApiError();
    if (MsgCloseArea(CurrentArea) != 0) ReportMsgApiError();
    CurrentArea = nullptr;
    return;
  }
  ReportRecovery(area);
  dword hw = MsgGetHighWater(CurrentArea);
  // A *.MSG area whose 1.MSG is a message has no room for the high-water message.
  bool ownMark = KeepsOwnMark(area, CurrentArea);
  OwnMark stored;
  if (ownMark) hw = ReadOwnMark(area, CurrentArea, &stored);
  dword high = CurrentArea->high_msg;

  // A *.MSG rewrite is held until the commit point journals the batch's rewrites and then writes
  // them in place, so that a crash never leaves a message half rewritten.
  if (area.baseType == MSGTYPE_SDM) MsgHoldReplacements(CurrentArea, 1);
  ScanBuffers buffers;
  buffers.trackLast = ownMark;
  g_area = &area;
  g_buffers = &buffers;
  g_inFlight = 0;
  ScanCounts counts;
  if (hw < high) {
    // The first new message is opened by its number, the rest as the next one; after a commit
    // point the next one is named by its number, since the write-backs moved the position.
    dword number = hw + 1;
    for (dword left = high - hw; left > 0; --left) {
      ProcessMessage(area, number, &counts, &buffers);
      number = MSGNUM_NEXT;
      if (left > 1 && BatchFull()) {
        UMSGID position = WalkPosition(area);
        // With a bound on messages (a test seam), every commit settles at once, as a run that
        // writes every copy before it reads the next message would.
        Commit(BatchMessageBound() != 0);
        number = NextAfter(area, position);
      }
    }
  }
  Commit(true);

  // The mark stays below a message one of whose copies could not be written.
  dword mark = CurrentArea->high_msg;
  if (buffers.anyFailed) {
    dword n = MsgUidToMsgn(CurrentArea, buffers.firstFailedUid, UID_PREV);
    mark = std::min(mark, n == 0 ? dword{0} : n - 1);
  }
  g_buffers = nullptr;
  g_area = nullptr;
  if (KeepsOwnMark(area, CurrentArea)) {
    WriteOwnMark(area, CurrentArea, mark, stored, buffers.lastRead);
  } else {
    if (!(area.baseType == MSGTYPE_SDM && mark == 0)) MsgSetHighWater(CurrentArea, mark);
    // 1.MSG has gone: the base keeps the mark now.
    if (ownMark) WriteOwnMark(area, CurrentArea, 0, stored, buffers.lastRead);
  }
  MsgUnlock(CurrentArea);
  if (MsgCloseArea(CurrentArea) != 0) ReportMsgApiError();
  CurrentArea = nullptr;
  ConsoleAndLog("Public: %lu, sent %lu, Private: %lu, sent %lu\n",
                static_cast<unsigned long>(counts.publicSeen),
                static_cast<unsigned long>(counts.publicSent),
                static_cast<unsigned long>(counts.privateSeen),
                static_cast<unsigned long>(counts.privateSent));
}

void AbandonScan() {
  OutboxAbandon();
  if (g_buffers != nullptr) g_buffers->pending.clear();
  g_buffers = nullptr;
  g_inFlight = 0;
  if (CurrentArea == nullptr) return;
  HAREA area = CurrentArea;
  MsgUnlock(area);
  if (MsgCloseArea(area) != 0) ReportMsgApiError();
  CurrentArea = nullptr;
}
