// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/scan.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "common/report.h"
#include "halbo/areamark.h"
#include "halbo/message.h"
#include "halbo/msgapi_report.h"
#include "halbo/outbound.h"
#include "halbo/outbox.h"
#include "halbo/seams.h"
#include "platform/path.h"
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
// The name of the run's journal of *.MSG rewrites in the packet folder: no packer or mailer
// takes it for a packet.
constexpr char kRunJournalName[] = "halbo.jnl";
constexpr uint64_t kLastKey = UINT64_MAX;
constexpr size_t kRewriteTextSize = 32000;

// One area of the run, from its "Processing area" line to its summary.
struct AreaScan {
  AreaRec rec;
  std::string base;        // BaseKey of the area
  HAREA handle = nullptr;  // open and locked until its last batch settles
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
  // Its console and log lines, written once the areas before it are done; those of messages
  // whose copies have settled are final.
  HeldReport lines;
};

std::deque<std::unique_ptr<AreaScan>> g_scans;  // in run order; the first not yet fully reported
AreaScan* g_walking = nullptr;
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

// Lines from now on belong to the area being walked, at its next message.
void HoldForWalk() {
  if (g_walking != nullptr) {
    HoldFor(g_walking, g_walking->backs.nextSeq);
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

// The base an area names, as one name whatever its case and its trailing separators: two area
// lines for one base must never have it open together (two handles would each write it as they
// read it, and closing one would drop the other's lock).
std::string BaseKey(const AreaRec& area) {
  std::string key = HostPath(area.path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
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

// The mark that the area may store now: where the walk stood when the batch that has just
// settled was written (all of the area once its walk is over and nothing waits), and never at or
// above a message one of whose copies could not be written.
dword MarkNow(const AreaScan& s) {
  bool done = !s.walking && s.backs.pending.empty();
  dword mark = done ? s.handle->high_msg : s.launchedAt;
  if (s.backs.anyFailed) {
    dword n = MsgUidToMsgn(s.handle, s.backs.firstFailedUid, UID_PREV);
    mark = std::min(mark, n == 0 ? dword{0} : n - 1);
  }
  return mark;
}

// True when the area's mark moves at every commit point, in the journal with the rewrites of the
// batch: a *.MSG area that keeps its messages and has a mark to move (its high-water message, or
// Halbo's file). A Squish message carries its own scanned bit, and a killed message is gone.
bool MarkMovesEachBatch(const AreaScan& s) {
  return s.rec.baseType == MSGTYPE_SDM && !s.rec.passThru && (s.ownMark || s.baseMark != 0);
}

// Stores the area's mark, once its walk is over and nothing waits, and where the mark moves
// with each batch also when a batch settles: a *.MSG mark goes into the journal with the
// rewrites of the same commit point; a Squish mark is written at once.
void StoreMark(AreaScan* s) {
  bool done = !s->walking && s->backs.pending.empty();
  if (!done && !MarkMovesEachBatch(*s)) return;
  dword mark = MarkNow(*s);
  const AreaRec& area = s->rec;
  HoldFor(s, done ? kLastKey : SettledUpTo(*s));
  if (area.baseType != MSGTYPE_SDM) {
    MsgSetHighWater(s->handle, mark);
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

// Ends an area whose walk is over and whose write-backs have all settled: its last mark, unlock,
// close, summary.
void FinishScan(AreaScan* s) {
  StoreMark(s);
  HoldFor(s, kLastKey);
  // A mark with nothing else to commit (the area had no copies to settle) is committed alone.
  if (s->rec.baseType == MSGTYPE_SDM && MsgCommitArea(s->handle) != 0) ReportMsgApiError();
  MsgUnlock(s->handle);
  if (MsgCloseArea(s->handle) != 0) ReportMsgApiError();
  s->handle = nullptr;
  s->closed = true;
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

// Syncs every packet written since the last commit point, then applies the write-backs of the
// messages whose copies those were, in message order, area by area, and moves the marks.
//
// The one rule that keeps every message safe: nothing kills, rewrites or marks a message before
// every packet holding a copy of it is on disk. A write-back is applied only here, after
// OutboxSync has returned, and only if none of its copies failed.
void Settle() {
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
  bool applied = false;
  for (const auto& scan : g_scans) {
    AreaScan* s = scan.get();
    if (s->inFlight == 0) continue;
    Fifo<WriteBack>& pending = s->backs.pending;
    for (; s->inFlight > 0; --s->inFlight) {
      WriteBack& wb = pending.front();
      HoldFor(s, wb.seq);
      ApplyWriteBack(s->rec, s->handle, &wb, g_rewriteText.data());
      s->backs.pendingBytes -= wb.Bytes();
      g_heldBytes -= wb.Bytes();
      pending.pop_front();
    }
    applied = true;
    if (s->rec.baseType == MSGTYPE_SDM) StoreMark(s);
  }
  // The rewrites and marks of all the batch's *.MSG areas go into the run's journal, which is
  // synced once, then in place; what the kills of a Squish area changed goes to its index.
  if (applied && MsgCommitAll() != 0) {
    HoldForBatch();
    ReportMsgApiError();
  }
  HoldForWalk();
  CrashPoint("marked");
  FinishReady();
  ReleaseLines();
}

// Writes the copies buffered since the last commit point into their packets; they are synced at
// the next commit point, while the following messages are processed.
void Launch() {
  std::vector<CopyTag> failed;
  HoldForBatch();
  OutboxWrite(&failed);
  ReportFailures(&failed);
  CrashPoint("written");
  for (const auto& s : g_scans) {
    if (s->closed) continue;
    s->inFlight = s->backs.pending.size();
    s->launchedAt = s->lastNumber;
    s->launchedId = s->backs.lastRead;
  }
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

// Says what the start of the run completed or refused of an interrupted run's journal.
void ReportRunRecovery(const RECOVERY& r) {
  const char* journal = r.journal.c_str();
  if (r.state == RECOVERY_REFUSED) {
    ConsoleAndLog(
        "The journal %s is damaged at byte %llu: none of it is applied, it is kept as %s\n",
        journal, static_cast<unsigned long long>(r.damagedAt), r.keptAs.c_str());
    return;
  }
  if (r.state != RECOVERY_REPLAYED) return;
  if (r.applied > 0) {
    ConsoleAndLog("%lu rewrites that an interrupted run left unfinished were completed from %s\n",
                  static_cast<unsigned long>(r.applied), journal);
  }
  if (r.skipped > 0) {
    ConsoleAndLog(
        "%lu rewrites of the journal %s were left out: their messages are gone or have "
        "changed since\n",
        static_cast<unsigned long>(r.skipped), journal);
  }
  if (r.tornBytes > 0) {
    ConsoleAndLog(
        "The journal %s ended in %llu bytes that the interruption cut short: dropped, none "
        "of it had been written to the messages\n",
        journal, static_cast<unsigned long long>(r.tornBytes));
  }
}

// Opens and locks the area of scan `s`; false (the error reported) when it cannot be had.
bool OpenScan(AreaScan* s) {
  const AreaRec& area = s->rec;
  CurrentArea = MsgOpenArea(area.path.c_str(), MSGAREA_NORMAL, area.baseType);
  if (CurrentArea == nullptr) {
    ReportMsgApiError();
    return false;
  }
  if (MsgLock(CurrentArea) != 0) {
    ReportMsgApiError();
    if (MsgCloseArea(CurrentArea) != 0) ReportMsgApiError();
    CurrentArea = nullptr;
    return false;
  }
  s->handle = CurrentArea;
  return true;
}

}  // namespace

void BeginScans() {
  const std::string& folder = PacketFolder();
  if (folder.empty()) return;  // the areas keep journals of their own
  RECOVERY r;
  std::string path = folder + "/" + kRunJournalName;
  if (MsgOpenRunJournal(path.c_str(), &r) != 0) {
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
  ReportRunRecovery(r);
}

void ScanArea(const AreaRec& area) {
  // Room among the areas a batch holds: a full one is written, and the one before settled. An
  // area whose base is still held by an earlier line waits until that one is closed.
  if (BatchAreas() >= AreasBound()) Commit(false);
  if (OpenScans() >= 2 * AreasBound()) Settle();
  std::string base = BaseKey(area);
  if (BaseHeld(base)) Commit(true);

  auto owned = std::make_unique<AreaScan>();
  AreaScan* s = owned.get();
  s->rec = area;
  s->base = std::move(base);
  s->backs.area = g_scans.empty() ? g_nextArea : g_scans.back()->backs.area + 1;
  g_nextArea = s->backs.area + 1;
  g_scans.push_back(std::move(owned));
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
  ReportRecovery(area);
  dword hw = MsgGetHighWater(CurrentArea);
  s->baseMark = hw;
  // A *.MSG area whose 1.MSG is a message has no room for the high-water message.
  s->ownMark = KeepsOwnMark(area, CurrentArea);
  if (s->ownMark) hw = ReadOwnMark(area, CurrentArea, &s->stored);
  dword high = CurrentArea->high_msg;
  s->lastNumber = s->launchedAt = hw;

  // A *.MSG rewrite is held until the commit point journals the batch's rewrites and then writes
  // them in place, so that a crash never leaves a message half rewritten.
  if (area.baseType == MSGTYPE_SDM) MsgHoldReplacements(CurrentArea, 1);
  if (g_rewriteText.empty()) g_rewriteText.resize(kRewriteTextSize);
  s->backs.trackLast = s->ownMark;
  if (hw < high) {
    // Its first lines are final already: shown now, should it be the area being reported.
    ReleaseLines();
    ScanBuffers buffers;
    // The first new message is opened by its number, the rest as the next one; after a commit
    // point the next one is named by its number, since the write-backs moved the position.
    dword number = hw + 1;
    for (dword left = high - hw; left > 0; --left) {
      HoldFor(s, s->backs.nextSeq);
      size_t heldBefore = s->backs.pendingBytes;
      ProcessMessage(area, number, &s->counts, &buffers, &s->backs);
      g_heldBytes += s->backs.pendingBytes - heldBefore;
      s->lastNumber = CurrentArea->cur_msg;
      ++g_sinceCommit;
      number = MSGNUM_NEXT;
      if (BatchFull()) {
        UMSGID position = WalkPosition(area);
        // With a bound on messages (a test seam), every commit settles at once, as a run that
        // writes every copy before it reads the next message would.
        Commit(BatchMessageBound() != 0);
        if (left > 1) number = NextAfter(area, position);
      }
    }
  }
  s->walking = false;
  g_walking = nullptr;
  CurrentArea = nullptr;
  HoldForWalk();
  CrashPoint("walked");
  if (s->backs.pending.empty() && s->inFlight == 0) FinishScan(s);
  ReleaseLines();
}

void EndScans() {
  // The last settle finishes every area and writes their lines.
  Commit(true);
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
    MsgUnlock(s->handle);
    if (MsgCloseArea(s->handle) != 0) ReportMsgApiError();
    s->handle = nullptr;
  }
  g_scans.clear();
  g_heldBytes = 0;
}
