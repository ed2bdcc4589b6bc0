// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/scan.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/report.h"
#include "halbo/arealock.h"
#include "halbo/areamark.h"
#include "halbo/batchlog.h"
#include "halbo/message.h"
#include "halbo/msgapi_report.h"
#include "halbo/outbound.h"
#include "halbo/outbox.h"
#include "halbo/scanreport.h"
#include "halbo/seams.h"
#include "platform/clock.h"
#include "platform/process.h"

HAREA CurrentArea = nullptr;

namespace {

// A commit point comes when the copies buffered for the packets reach this many bytes, or the
// texts held for *.MSG write-backs reach kWriteBackBytes: the memory a run needs stays bounded
// whatever the size of the areas, and each flush is big enough to cost few system calls.
constexpr size_t kBatchBytes = 8u << 20;
constexpr size_t kWriteBackBytes = 2u << 20;
// A batch holds at most this many areas, open and locked, and fewer where the open-file limit is
// low: a node's run of thousands of small areas costs a dozen batches, and what the held areas
// keep for their write-backs (the messages read for their rewrites) stays a few MiB.
constexpr size_t kAreasHeld = 160;
// The name of the run's journal in the packet folder (each batch's packets and settling, and the
// *.MSG rewrites): no packer or mailer takes it for a packet.
constexpr char kRunJournalName[] = "halbo.jnl";
constexpr uint64_t kLastKey = UINT64_MAX;
constexpr size_t kRewriteTextSize = 32000;
// A tosser tries an area's lock for about 5 seconds, once a second, and then writes the base
// without it, so a lock is a short loan: an area is held at most this long, and then the walk
// lets it go for kLockGapMillis, in which a try of the tosser's falls, reading on without it,
// before it takes it again.
constexpr int64_t kLockLoanMillis = 2000;
constexpr int64_t kLockGapMillis = 1100;
// The run's journal is made durable and begun anew once it holds this much.
constexpr uint64_t kJournalRenewBytes = 32u << 20;

// One area of the run, from its "Processing area" line to its summary.
struct AreaScan {
  AreaRec rec;
  std::string base;        // BaseKey of the area
  HAREA handle = nullptr;  // open until its last batch settles
  AreaWriteBacks backs;
  ScanCounts counts;
  // The first inFlight write-backs of backs.pending belong to copies that have been written to
  // their packets and not yet synced.
  size_t inFlight = 0;
  bool walking = true;
  bool closed = false;
  bool ownMark = false;  // *.MSG whose 1.MSG is a message: the mark lives in Halbo's file
  OwnMark stored;
  dword baseMark = 0;  // the mark the base held when the area was opened
  // The message read last, and where the walk stood when the batch in flight was written: a
  // *.MSG area's mark moves there when that batch settles.
  dword lastNumber = 0;
  dword launchedAt = 0;
  MarkedMessage launchedId;
  // Squish: the last message the walk reached, so that the mark never passes a message that
  // another writer added after the walk began.
  UMSGID lastUid = 0;
  // Squish: the first of the last kYoungMessages messages as the walk began, which may be
  // renumbered when another program changes the base.
  UMSGID youngUid = 0;
  // The area's lock: held from its walk until its last batch settles, as long as a loan lasts
  // and the program does not wait for another one.
  AreaLock lock;
  // Where the walk stands: the last message it tried (a UMSGID for Squish).
  UMSGID position = 0;
  // Squish kills and marks of batches that settled while the walk read on without the lock:
  // they wait until it is taken again, so that no short lock meets a waiting tosser's tries.
  std::vector<WriteBack> deferred;
  bool commitLeft = false;  // a commit was left to the next run (said once)
  // Its console and log lines, written once the areas before it are done; those of messages
  // whose copies have settled are final.
  HeldReport lines;
  int walks = 1;  // this run's walks of the area (another program renumbered it under the others)
  dword walkFrom = 0;  // the mark the walk began at
};

// A *.MSG area that another program renumbered while the run walked it, to be walked again,
// with what the run forwarded from it so far.
struct WalkAgain {
  AreaRec rec;
  ForwardedSet forwarded;
  int walks = 0;
  dword from = 0;  // the mark the walk before began at
};
constexpr int kMaxWalks = 4;
std::deque<WalkAgain> g_again;

std::deque<std::unique_ptr<AreaScan>> g_scans;  // in run order; the first not yet fully reported
AreaScan* g_walking = nullptr;
// Lines issued between two areas (the area list's warnings about the next area's line) belong to
// the area that comes next: they wait until the areas before it are written.
HeldReport g_between;
// The run's journal takes the notes that make a batch all or nothing.
bool g_notes = false;
bool g_notesFailed = false;  // said once
uint32_t g_flightBatch = 0;  // the number of the batch whose copies are written and not synced
uint32_t g_lastBatch = 0;
std::string g_journalPath;
uint32_t g_nextArea = 0;     // the first scan's number
uint32_t g_sinceCommit = 0;  // messages read since the last commit point
size_t g_heldBytes = 0;      // the pendingBytes of all scans: what their write-backs keep
std::vector<char> g_rewriteText;

// The scan whose copies carry the number `area`.
AreaScan* ScanOf(uint32_t area) {
  if (g_scans.empty() || area < g_scans.front()->backs.area) return nullptr;
  size_t i = area - g_scans.front()->backs.area;
  return i < g_scans.size() ? g_scans[i].get() : nullptr;
}

// Lines from now on belong to scan `s`, under `key` (the sequence number of their message).
void HoldFor(AreaScan* s, uint64_t key) {
  HoldReports(&s->lines, key);
}

// Lines from now on belong to the area being walked, at its next message; between areas, to the
// next area, while lines of the areas before it are still held.
void HoldForWalk() {
  if (g_walking != nullptr) {
    HoldFor(g_walking, g_walking->backs.nextSeq);
  } else if (!g_scans.empty()) {
    HoldReports(&g_between, 0);
  } else {
    HoldReports(nullptr, 0);
  }
}

// The sequence number below which an area's write-backs have all settled.
uint64_t SettledUpTo(const AreaScan& s) {
  return s.backs.pending.empty() ? s.backs.nextSeq : s.backs.pending.front().seq;
}

// Writes what may be written of the areas' lines: all of a closed area's, then those of the
// next area that are final (no later line can come before them).
void ReleaseLines() {
  while (!g_scans.empty()) {
    AreaScan& s = *g_scans.front();
    if (!s.closed) {
      ReleaseHeld(&s.lines, SettledUpTo(s));
      break;
    }
    ReleaseHeld(&s.lines, kLastKey);
    g_scans.pop_front();
  }
  if (g_scans.empty()) ReleaseHeld(&g_between, kLastKey);
  HoldForWalk();
}

size_t OpenScans() {
  size_t n = 0;
  for (const auto& s : g_scans) n += s->closed ? 0 : 1;
  return n;
}

// How many areas one batch may hold: two batches are open at a time (the one in flight and the
// one being read), each area with up to two files, beside the packets of a batch and what the
// rewrites keep open.
size_t AreasBound() {
  static size_t bound = [] {
    unsigned limit = OpenFileLimit();
    size_t byFiles = limit > 576 ? (limit - 512) / 8 : 8;
    return std::max<size_t>(1, std::min(kAreasHeld, byFiles));
  }();
  return bound;
}

// The areas with write-backs that the batch being read holds.
size_t BatchAreas() {
  size_t n = 0;
  for (const auto& s : g_scans) n += !s->closed && s->backs.pending.size() > s->inFlight ? 1 : 0;
  return n;
}

bool BaseHeld(const std::string& key) {
  for (const auto& s : g_scans) {
    if (!s->closed && s->base == key) return true;
  }
  return false;
}

// Lines of a commit point that concern all of its areas go with the first of them that has
// copies in it.
void HoldForBatch() {
  for (const auto& s : g_scans) {
    if (!s->closed && !s->backs.pending.empty()) {
      HoldFor(s.get(), s->backs.pending.front().seq);
      return;
    }
  }
  HoldForWalk();
}

// Reports the copies that could not be written, each in the lines of its area under its
// message, and keeps their messages as they are.
void ReportFailures(std::vector<CopyTag>* failed) {
  std::sort(failed->begin(), failed->end(), [](const CopyTag& a, const CopyTag& b) {
    if (a.area != b.area) return a.area < b.area;
    return a.seq != b.seq ? a.seq < b.seq : a.recipient < b.recipient;
  });
  for (const CopyTag& tag : *failed) {
    AreaScan* s = ScanOf(tag.area);
    if (s == nullptr || s->backs.pending.empty()) continue;
    Fifo<WriteBack>& pending = s->backs.pending;
    WriteBack& wb = pending[tag.seq - pending.front().seq];
    HoldFor(s, tag.seq);
    ConsoleAndLog("Error: msg n. %lu not written for %s !\n", static_cast<unsigned long>(wb.number),
                  FormatAddress(tag.dest).c_str());
    MarkFailed(&s->backs, &wb);
  }
  HoldForWalk();
}

// Where the walk ended: the area's end as the walk began, unless it stopped early (a *.MSG
// message still being written); for Squish the last message it reached, which may have moved.
dword WalkEnd(const AreaScan& s) {
  if (s.rec.baseType == MSGTYPE_SDM) return s.backs.stopWalk ? s.lastNumber : s.handle->high_msg;
  return s.lastUid == 0 ? 0 : MsgUidToMsgn(s.handle, s.lastUid, UID_PREV);
}

// The number of the last message below the one with `uid` (0 when there is none).
dword Below(const AreaScan& s, UMSGID uid) {
  dword n = MsgUidToMsgn(s.handle, uid, UID_PREV);
  // The message itself, or (gone since) the last one before it.
  if (n != 0 && MsgMsgnToUid(s.handle, n) == uid) --n;
  return n;
}

// The mark that the area may store now: where the walk stood when the batch that has just
// settled was written (where the walk ended, once it is over and nothing waits), and never at or
// above a message one of whose copies could not be written.
dword MarkNow(const AreaScan& s) {
  bool done = !s.walking && s.backs.pending.empty();
  dword mark = done ? WalkEnd(s) : s.launchedAt;
  if (s.backs.anyFailed) mark = std::min(mark, Below(s, s.backs.firstFailedUid));
  // A message that could not be read yet is read again by the next run.
  if (s.backs.held) mark = std::min(mark, Below(s, s.backs.heldUid));
  return mark;
}

// True when the area's mark moves at every commit point, in the journal with the rewrites of the
// batch: a *.MSG area that keeps its messages (a missing high-water message is made in the first
// commit). A Squish message carries its own scanned bit, and a killed message is gone.
bool MarkMovesEachBatch(const AreaScan& s) {
  return s.rec.baseType == MSGTYPE_SDM && !s.rec.passThru;
}

// A Squish commit that another program keeps from being made (a packer halfway through
// replacing the base, beyond the wait) is left to the next run, which makes it from the journal.
void ReportCommitFailure(AreaScan* s) {
  if (msgapierr != MERR_SHARE) {
    ReportMsgApiError();
    return;
  }
  if (s->commitLeft) return;  // said once
  s->commitLeft = true;
  ConsoleAndLog(
      "Area %s is held by another program: the next run marks the messages of this batch\n",
      s->rec.tag.c_str());
  if (g_notes && !g_notesFailed) MsgKeepRunJournal();
}

void Unlock(AreaScan* s) {
  if (!LetGoAreaLock(&s->lock)) ReportCommitFailure(s);
}

bool Lock(AreaScan* s) {
  return TakeAreaLock(&s->lock);
}

// An area is held from its walk until its last batch settles, as long as that takes no longer
// than a loan: then the areas are committed and let go, so that a tosser waiting for one gets in
// before it gives up and writes without the lock.
bool LoanOver() {
  return AreaLoanOver(LockLoanMillis(kLockLoanMillis));
}

// Applies the kills and marks that waited while the walk read on without the lock, once it
// holds the lock again.
void ApplyDeferred(AreaScan* s) {
  if (s->deferred.empty() || !s->lock.locked) return;
  for (WriteBack& wb : s->deferred) {
    HoldFor(s, wb.seq);
    ApplyWriteBack(s->rec, s->handle, &wb, g_rewriteText.data());
  }
  s->deferred.clear();
  HoldForWalk();
}

bool AnyDeferred() {
  for (const auto& s : g_scans) {
    if (!s->deferred.empty()) return true;
  }
  return false;
}

// Stores the area's mark, once its walk is over and nothing waits, and where the mark moves
// with each batch also when a batch settles: a *.MSG mark goes into the journal with the
// rewrites of the same commit point; a Squish mark is written under the area's lock, which is
// taken for it if it is not held.
void StoreMark(AreaScan* s) {
  bool done = !s->walking && s->backs.pending.empty();
  if (!done && !MarkMovesEachBatch(*s)) return;
  dword mark = MarkNow(*s);
  const AreaRec& area = s->rec;
  HoldFor(s, done ? kLastKey : SettledUpTo(*s));
  if (area.baseType != MSGTYPE_SDM) {
    if (done) CrashPoint("marking");
    if (MsgGetHighWater(s->handle) == mark) {
      // the base says so already
    } else if (!Lock(s)) {
      ConsoleAndLog("Area %s is held by another program: its mark stays where it was\n",
                    area.tag.c_str());
    } else if (MsgSetHighWater(s->handle, mark) != 0) {
      ReportCommitFailure(s);
    }
  } else if (KeepsOwnMark(area, s->handle)) {
    MarkedMessage known = done ? s->backs.lastRead : s->launchedId;
    WriteOwnMark(area, s->handle, mark, &s->stored, known);
  } else if (!done) {
    if (mark > MsgGetHighWater(s->handle)) MsgSetHighWater(s->handle, mark);
  } else {
    if (mark != 0) {
      MsgSetHighWater(s->handle, mark);
    } else if (s->baseMark != 0 && MsgGetHighWater(s->handle) != s->baseMark) {
      // An area that its kills emptied gets no mark: what the batches moved goes back.
      MsgSetHighWater(s->handle, s->baseMark);
    }
    // 1.MSG has gone: the base keeps the mark now.
    if (s->ownMark) WriteOwnMark(area, s->handle, 0, &s->stored, s->backs.lastRead);
  }
  HoldForWalk();
}

// Ends an area whose walk is over and whose write-backs have all settled: its last mark, close,
// summary.
void FinishScan(AreaScan* s) {
  if (!s->deferred.empty()) {
    HoldFor(s, s->deferred.front().seq);
    if (Lock(s)) {
      ApplyDeferred(s);
    } else {
      ConsoleAndLog(
          "Area %s is held by another program: the next run marks the messages of this batch\n",
          s->rec.tag.c_str());
      if (g_notes && !g_notesFailed) MsgKeepRunJournal();
      s->deferred.clear();
    }
  }
  StoreMark(s);
  HoldFor(s, kLastKey);
  // A mark with nothing else to commit (the area had no copies to settle) is committed alone.
  if (s->rec.baseType == MSGTYPE_SDM && MsgCommitArea(s->handle) != 0) ReportMsgApiError();
  bool renumbered = s->rec.baseType == MSGTYPE_SDM && MsgAreaRenumbered(s->handle);
  Unlock(s);
  if (MsgBaseReplaced(s->handle) != 0) {
    ConsoleAndLog(
        "Area %s was replaced by another program during the run (a base packer): its marks "
        "were made on the new base\n",
        s->rec.tag.c_str());
  }
  if (s->counts.removed != 0) {
    ConsoleAndLog(
        "Area %s: %lu messages that another program removed while the walk read them were "
        "passed over\n",
        s->rec.tag.c_str(), static_cast<unsigned long>(s->counts.removed));
  }
  if (MsgCloseArea(s->handle) != 0) ReportMsgApiError();
  s->handle = nullptr;
  s->closed = true;
  if (renumbered) {
    // Its mark stays where the other program left it; what this walk forwarded goes along, so
    // that the walk from there sends none of it twice.
    bool again = s->walks < kMaxWalks;
    ConsoleAndLog(again ? "Area %s was renumbered by another program while Halbo walked it: its "
                          "mark stays as that program left it, and the area is walked again\n"
                        : "Area %s was renumbered by another program again while Halbo walked "
                          "it: its mark stays as that program left it, for the next run\n",
                  s->rec.tag.c_str());
    if (again) {
      s->backs.forwarded.Seal();
      g_again.push_back(WalkAgain{s->rec, std::move(s->backs.forwarded), s->walks, s->walkFrom});
    }
  }
  ConsoleAndLog("Public: %lu, sent %lu, Private: %lu, sent %lu\n",
                static_cast<unsigned long>(s->counts.publicSeen),
                static_cast<unsigned long>(s->counts.publicSent),
                static_cast<unsigned long>(s->counts.privateSeen),
                static_cast<unsigned long>(s->counts.privateSent));
  HoldForWalk();
}

void FinishReady() {
  for (const auto& s : g_scans) {
    if (!s->closed && !s->walking && s->backs.pending.empty()) FinishScan(s.get());
  }
}

// Says once that the run goes on without the journal's notes: a crash may then send the
// batches in flight again, as every tosser's crash does.
void NotesFailed() {
  if (g_notesFailed) return;
  g_notesFailed = true;
  ConsoleAndLog(
      "The journal %s cannot be written: should this run be interrupted, some of its messages "
      "may go out twice\n",
      g_journalPath.c_str());
}

// Adds a note to the next block of the run's journal.
void Note(const std::string& bytes) {
  if (g_notes && MsgAddNote(bytes) != 0) NotesFailed();
}

// Notes what the packets of the batch to be written next are before it writes them; `now`
// writes the note as a block of its own, else it goes with the next block.
void NoteIntent(const std::vector<PacketBefore>& before, bool now) {
  if (before.empty()) return;
  Note(EncodeIntent(g_lastBatch + 1, before));
  if (now && g_notes && MsgWriteNotes() != 0) NotesFailed();
}

// The settling of the batch in flight in scan `s`, taken out of its write-backs: the *.MSG
// rewrites are handed to the base now (held for the journal), the rest (kills, Squish marks) go
// to *later and to the note of the area, and the area's mark moves as far as this batch takes it.
void StageBatch(AreaScan* s, std::vector<WriteBack>* later, std::vector<AreaSettlement>* notes) {
  Fifo<WriteBack>& pending = s->backs.pending;
  AreaSettlement note;
  note.type = s->rec.baseType == MSGTYPE_SDM ? MSGTYPE_SDM : MSGTYPE_SQUISH;
  note.path = s->rec.path;
  for (; s->inFlight > 0; --s->inFlight) {
    WriteBack& wb = pending.front();
    s->backs.pendingBytes -= wb.Bytes();
    g_heldBytes -= wb.Bytes();
    if (!wb.failed) {
      HoldFor(s, wb.seq);
      if (s->rec.baseType == MSGTYPE_SDM) s->backs.forwarded.Add(wb.forwardedId);
      if (wb.kind == WriteBackKind::RewriteSdm) {
        ApplyWriteBack(s->rec, s->handle, &wb, g_rewriteText.data());
      } else {
        bool sdm = s->rec.baseType == MSGTYPE_SDM;
        note.messages.push_back(Settlement{
            wb.kind == WriteBackKind::Kill ? SettleKind::Kill : SettleKind::Mark,
            sdm ? wb.number : wb.uid, sdm ? SdmIdentity(wb.hdr) : 0});
        later->push_back(std::move(wb));
      }
    }
    pending.pop_front();
  }
  bool done = !s->walking && pending.empty();
  if (s->rec.baseType == MSGTYPE_SDM) {
    // In the journal block with the rewrites; the last one waits for the kills when there are
    // any, since an area's end is where they leave it.
    if (!done || later->empty()) StoreMark(s);
  } else if (done) {
    dword mark = MarkNow(*s);
    note.hasMark = true;
    note.mark = mark == 0 ? 0 : MsgMsgnToUid(s->handle, mark);
  }
  if (!note.messages.empty() || note.hasMark) notes->push_back(std::move(note));
  HoldForWalk();
}

// Applies what settling leaves after the journal holds it: the kills and Squish marks, under the
// area's lock, then (once its walk is over and nothing waits) its mark, and commits the base. An
// area that another program holds beyond the wait keeps these for the next run, from the
// journal. The area stays locked while batches of it are still to settle.
void ApplyLater(AreaScan* s, std::vector<WriteBack>* later) {
  bool squish = s->rec.baseType != MSGTYPE_SDM;
  if (later->empty() && !(squish && !s->walking && s->backs.pending.empty())) return;
  // While the walk reads on without the lock, they wait until it takes the lock again.
  if (s == g_walking && InAreaGap(s->lock)) {
    for (WriteBack& wb : *later) s->deferred.push_back(std::move(wb));
    return;
  }
  HoldFor(s, later->empty() ? SettledUpTo(*s) : later->front().seq);
  bool wasLocked = s->lock.locked;
  if (!Lock(s)) {
    ConsoleAndLog(
        "Area %s is held by another program: the next run marks the messages of this batch\n",
        s->rec.tag.c_str());
    if (g_notes && !g_notesFailed) MsgKeepRunJournal();
    s->deferred.clear();
    HoldForWalk();
    return;
  }
  ApplyDeferred(s);
  for (WriteBack& wb : *later) {
    HoldFor(s, wb.seq);
    ApplyWriteBack(s->rec, s->handle, &wb, g_rewriteText.data());
  }
  if (squish && !s->walking && s->backs.pending.empty()) StoreMark(s);
  HoldFor(s, SettledUpTo(*s));
  if (squish && MsgCommitArea(s->handle) != 0) ReportCommitFailure(s);
  // A walk that let its area go at the end of a loan leaves it free: it was taken only for this.
  if (s == g_walking && !wasLocked) Unlock(s);
  HoldForWalk();
}

// Syncs every packet written since the last commit point, then settles the messages whose
// copies those were, in message order, area by area, and moves the marks. With `next`, the
// packets of the batch buffered since are opened now, and what they are goes into the same
// journal block as this batch's settling.
//
// The one rule that keeps every message safe: nothing kills, rewrites or marks a message before
// every packet holding a copy of it is on disk. A write-back is applied only here, after
// OutboxSync has returned, and only if none of its copies failed. And the rule that sends
// nothing twice: nothing of a batch is settled before the journal says that all of its packets
// were on disk, and no packet is written before the journal says what it was before.
void Settle(bool next) {
  std::vector<CopyTag> failed;
  OutboxSync(&failed);
  ReportFailures(&failed);
  bool inFlight = false;
  for (const auto& s : g_scans) inFlight = inFlight || s->inFlight > 0;
  // A packet's data on disk is not enough: its name must be too.
  if (inFlight && !SyncPacketNames()) {
    HoldForBatch();
    ConsoleAndLog(
        "Error: the packet folder cannot be synced: the messages of this batch are "
        "left as they are\n");
    for (const auto& s : g_scans) {
      for (size_t i = 0; i < s->inFlight; ++i) MarkFailed(&s->backs, &s->backs.pending[i]);
    }
  }
  CrashPoint("synced");
  std::vector<std::pair<AreaScan*, std::vector<WriteBack>>> later;
  std::vector<AreaSettlement> settled;
  for (const auto& scan : g_scans) {
    AreaScan* s = scan.get();
    if (s->inFlight == 0) continue;
    std::vector<WriteBack> rest;
    StageBatch(s, &rest, &settled);
    later.emplace_back(s, std::move(rest));
  }
  if (inFlight) Note(EncodeSettled(g_flightBatch, settled));
  g_flightBatch = 0;
  // The next batch's packets, opened and locked, with their lengths; a large journal first
  // makes what it holds durable and begins anew, and then takes them on their own.
  std::vector<PacketBefore> before;
  if (next) {
    HoldForBatch();
    std::vector<CopyTag> unopened;
    OutboxPrepare(&before, &unopened);
    ReportFailures(&unopened);
  }
  // Settlings that wait for an area's lock keep the journal that notes them.
  bool renew =
      g_notes && MsgRunJournalSize() >= JournalRenewBytes(kJournalRenewBytes) && !AnyDeferred();
  if (!renew) NoteIntent(before, false);
  // The rewrites and marks of all the batch's *.MSG areas and the notes go into the run's
  // journal, which is synced once, then in place.
  if (MsgCommitAll() != 0) {
    HoldForBatch();
    if (g_notes) NotesFailed();
    ReportMsgApiError();
  }
  for (auto& [s, rest] : later) ApplyLater(s, &rest);
  CrashPoint("marked");
  if (renew) {
    if (MsgRenewRunJournal() != 0) ReportMsgApiError();
    NoteIntent(before, true);
  }
  HoldForWalk();
  FinishReady();
  ReleaseLines();
}

// Writes the copies buffered since the last commit point into their packets; they are synced at
// the next commit point, while the following messages are processed.
void Launch() {
  std::vector<CopyTag> failed;
  HoldForBatch();
  // Packets that no commit point opened yet: what they are goes into the journal first.
  std::vector<PacketBefore> before;
  OutboxPrepare(&before, &failed);
  NoteIntent(before, true);
  OutboxWrite(&failed);
  ReportFailures(&failed);
  CrashPoint("written");
  bool any = false;
  for (const auto& s : g_scans) {
    if (s->closed) continue;
    s->inFlight = s->backs.pending.size();
    any = any || s->inFlight > 0;
    s->launchedAt = s->lastNumber;
    s->launchedId = s->backs.lastRead;
  }
  if (any) g_flightBatch = ++g_lastBatch;
  g_sinceCommit = 0;
}

bool BatchFull() {
  uint32_t bound = BatchMessageBound();
  if (bound != 0) return g_sinceCommit >= bound;
  uint64_t bytes = BatchByteBound() != 0 ? BatchByteBound() : kBatchBytes;
  return OutboxBufferedBytes() >= bytes || g_heldBytes >= kWriteBackBytes;
}

// A commit point: the batch before this one settles, this one is written. With `final` it
// settles as well.
void Commit(bool final) {
  Settle(true);
  Launch();
  if (final) Settle(false);
}

// The first of the area's last messages as the walk began, which another program may still be
// creating, by its number now.
dword YoungFrom(const AreaScan& s) {
  dword n = s.youngUid == 0 ? 0 : MsgUidToMsgn(s.handle, s.youngUid, UID_NEXT);
  return n != 0 ? n : s.handle->num_msg + 1;
}

// The number of the message after that position, as MSGNUM_NEXT would have found it.
dword NextAfter(const AreaRec& area, UMSGID position) {
  if (area.baseType == MSGTYPE_SDM) return position + 1;
  return MsgUidToMsgn(CurrentArea, position, UID_PREV) + 1;
}

// Opens and locks the area of scan `s`; false (the error reported) when it cannot be had.
bool OpenScan(AreaScan* s) {
  const AreaRec& area = s->rec;
  CurrentArea = MsgOpenArea(area.path.c_str(), MSGAREA_NORMAL, area.baseType);
  if (CurrentArea == nullptr) {
    if (msgapierr == MERR_NOENT && BaseNotThereYet(area)) {
      ConsoleAndLog("Area %s has no message base at %s yet: it appears with the area's first "
                    "toss\n",
                    area.tag.c_str(), BaseShown(area).c_str());
    } else {
      ReportMsgApiError();
      ConsoleAndLog("Area %s: its message base at %s cannot be opened\n", area.tag.c_str(),
                    BaseShown(area).c_str());
    }
    return false;
  }
  s->handle = CurrentArea;
  s->lock.handle = CurrentArea;
  s->lock.squish = area.baseType != MSGTYPE_SDM;
  if (!Lock(s)) {
    ReportMsgApiError();
    if (MsgCloseArea(CurrentArea) != 0) ReportMsgApiError();
    s->handle = CurrentArea = nullptr;
    return false;
  }
  return true;
}

// Finishes the batches that the notes of an interrupted run's journal describe, and says what
// it did.
bool FinishNotedBatches(const std::vector<std::string>& notes) {
  BatchRecovery done;
  bool ok = FinishBatches(notes, &done);
  if (done.settled > 0) {
    ConsoleAndLog(
        "%lu messages whose copies an interrupted run had made durable were marked from %s\n",
        static_cast<unsigned long>(done.settled), g_journalPath.c_str());
  }
  if (done.cutBack > 0) {
    ConsoleAndLog(
        "%lu packets that an interrupted run was writing were cut back to where its last whole "
        "batch left them, from %s\n",
        static_cast<unsigned long>(done.cutBack), g_journalPath.c_str());
  }
  return ok;
}

}  // namespace

void BeginScans() {
  SetBeforeWaiting(LendAreaLocks);
  const std::string& folder = PacketFolder();
  if (folder.empty()) return;  // the areas keep journals of their own
  RECOVERY r;
  std::string path = folder + "/" + kRunJournalName;
  g_journalPath = path;
  if (MsgOpenRunJournal(path.c_str(), &r, FinishNotedBatches) != 0) {
    if (msgapierr == MERR_SHARE) {
      ConsoleAndLog(
          "The journal %s is in use by another run of Halbo: the *.MSG areas of this run keep "
          "journals of their own\n",
          path.c_str());
    } else {
      ReportMsgApiError();
    }
    return;
  }
  g_notes = true;
  ReportRunRecovery(r);
}

namespace {

void WalkArea(const AreaRec& area, WalkAgain* again);

// Walks again the areas that another program renumbered under their walks.
void WalkAreasAgain() {
  while (!g_again.empty()) {
    WalkAgain a = std::move(g_again.front());
    g_again.pop_front();
    WalkArea(a.rec, &a);
  }
}

}  // namespace

void ScanArea(const AreaRec& area) {
  WalkAreasAgain();
  WalkArea(area, nullptr);
}

namespace {

void WalkArea(const AreaRec& area, WalkAgain* again) {
  // Room among the areas a batch holds: a full one is written, and the one before settled. An
  // area whose base is still held by an earlier line waits until that one is closed.
  if (BatchAreas() >= AreasBound()) Commit(false);
  if (OpenScans() >= 2 * AreasBound()) Settle(false);
  std::string base = BaseKey(area);
  if (BaseHeld(base)) Commit(true);

  auto owned = std::make_unique<AreaScan>();
  AreaScan* s = owned.get();
  s->rec = area;
  s->base = std::move(base);
  s->backs.area = g_scans.empty() ? g_nextArea : g_scans.back()->backs.area + 1;
  if (again != nullptr) {
    s->walks = again->walks + 1;
    s->backs.forwarded = std::move(again->forwarded);
  }
  g_nextArea = s->backs.area + 1;
  g_scans.push_back(std::move(owned));
  // The lines issued while its area line was read come first.
  s->lines.lines.swap(g_between.lines);
  g_walking = s;
  HoldFor(s, 0);
  ConsoleAndLog("Processing area %s\n", area.tag.c_str());
  if (!OpenScan(s)) {
    s->walking = false;
    s->closed = true;
    g_walking = nullptr;
    ReleaseLines();
    return;
  }
  ReportRecovery(area, CurrentArea);
  dword hw = MsgGetHighWater(CurrentArea);
  s->baseMark = hw;
  // A *.MSG area whose 1.MSG is a message has no room for the high-water message.
  s->ownMark = KeepsOwnMark(area, CurrentArea);
  if (s->ownMark) hw = ReadOwnMark(area, CurrentArea, &s->stored, again != nullptr);
  // A mark that the other program raised (a second scanner, not a renumbering) is not taken on
  // trust: the walk again begins no later than the one before, and passes over what it forwarded.
  if (again != nullptr && !s->ownMark) hw = std::min(hw, again->from);
  s->walkFrom = hw;
  dword high = CurrentArea->high_msg;
  s->lastNumber = s->launchedAt = hw;
  s->lastUid = area.baseType == MSGTYPE_SDM || high == 0 ? 0 : MsgMsgnToUid(CurrentArea, high);

  // A *.MSG rewrite is held until the commit point journals the batch's rewrites and then writes
  // them in place, so that a crash never leaves a message half rewritten.
  if (area.baseType == MSGTYPE_SDM) MsgHoldReplacements(CurrentArea, 1);
  if (g_rewriteText.empty()) g_rewriteText.resize(kRewriteTextSize);
  s->backs.trackLast = s->ownMark;
  if (hw < high) {
    // Its first lines are final already: shown now, should it be the area being reported.
    ReleaseLines();
    ScanBuffers buffers;
    s->lastUid = hw == 0 ? 0 : MsgMsgnToUid(CurrentArea, hw);
    s->backs.youngFrom = high > kYoungMessages ? high - kYoungMessages + 1 : 1;
    // A *.MSG message is opened by its number, the next as the next one until the walk has let
    // the area go (a number is its file's). A Squish walk finds its place by UMSGID before each
    // message, a search of the index in memory: kills renumber the base, and another program
    // (a tosser that purges, a packer) may have changed it or put another base in its place.
    dword number = hw + 1;
    bool squish = area.baseType != MSGTYPE_SDM;
    if (squish) {
      s->position = s->lastUid;
      s->youngUid = MsgMsgnToUid(CurrentArea, s->backs.youngFrom);
    }
    for (dword left = high - hw; left > 0; --left) {
      if (squish && !s->lock.locked && !InAreaGap(s->lock)) {
        if (!Lock(s)) {
          // Another program holds it beyond the wait: the rest is for the next run.
          ConsoleAndLog("Area %s is held by another program: its other new messages are left "
                        "for the next run\n",
                        area.tag.c_str());
          break;
        }
        ApplyDeferred(s);
        s->lock.reposition = true;  // what another writer did meanwhile is read now
      }
      if (squish) {
        number = NextAfter(area, s->position);
        if (s->lock.reposition) s->backs.youngFrom = YoungFrom(*s);
        s->lock.reposition = false;
        if (number > CurrentArea->num_msg) break;  // another program removed what was left
      } else if (s->lock.reposition) {
        s->lock.reposition = false;
        number = NextAfter(area, s->position);
      }
      HoldFor(s, s->backs.nextSeq);
      size_t heldBefore = s->backs.pendingBytes;
      dword tried = number == MSGNUM_NEXT ? CurrentArea->cur_msg + 1 : number;
      // Where the walk stands, in a form that survives kills and another writer: a Squish
      // message's UMSGID, a *.MSG message's number (which is its file's).
      UMSGID triedUid = squish ? MsgMsgnToUid(CurrentArea, tried) : tried;
      ProcessMessage(area, number, &s->counts, &buffers, &s->backs);
      g_heldBytes += s->backs.pendingBytes - heldBefore;
      if (s->backs.stopWalk) {
        s->lastNumber = tried - 1;
        break;
      }
      s->lastNumber = tried;
      s->position = triedUid;
      if (squish && s->position != 0) s->lastUid = s->position;
      ++g_sinceCommit;
      // A Squish message that failed to open leaves the position where it was.
      number = CurrentArea->cur_msg == tried ? MSGNUM_NEXT : tried + 1;
      CrashPoint("walking");
      bool loan = LoanOver();
      if (BatchFull() || loan) {
        // At the end of a loan every batch settles, so that no area stays locked, and the walk
        // reads on without its area's lock for a while. With a bound on messages (a test seam),
        // every commit settles at once, as a run that writes every copy before it reads the next
        // message would.
        if (loan) {
          StartAreaGap(&s->lock, LockGapMillis(kLockGapMillis));
          CrashPoint("lent");
        }
        Commit(loan || BatchMessageBound() != 0);
        s->lock.reposition = true;
        // Renumbered under the walk: it is walked again once this walk has settled.
        if (!squish && MsgAreaRenumbered(CurrentArea)) break;
      }
    }
  }
  s->lock.reposition = false;
  s->walking = false;
  g_walking = nullptr;
  CurrentArea = nullptr;
  HoldForWalk();
  CrashPoint("walked");
  if (s->backs.pending.empty() && s->inFlight == 0) FinishScan(s);
  ReleaseLines();
}

}  // namespace

void EndScans() {
  // The last settle finishes every area and writes their lines.
  Commit(true);
  while (!g_again.empty()) {
    WalkAreasAgain();
    Commit(true);
  }
  if (MsgCloseRunJournal() != 0) ReportMsgApiError();
}

void AbandonScan() {
  OutboxAbandon();
  HoldReports(nullptr, 0);
  g_walking = nullptr;
  CurrentArea = nullptr;
  for (const auto& s : g_scans) {
    ReleaseHeld(&s->lines, kLastKey);
    s->backs.pending.clear();
    s->inFlight = 0;
    if (s->handle == nullptr) continue;
    Unlock(s.get());
    if (MsgCloseArea(s->handle) != 0) ReportMsgApiError();
    s->handle = nullptr;
  }
  g_scans.clear();
  g_again.clear();
  ReleaseHeld(&g_between, kLastKey);
  g_heldBytes = 0;
}
