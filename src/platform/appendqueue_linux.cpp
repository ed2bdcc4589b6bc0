// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/appendqueue.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/syscount.h"
#include "platform/uring.h"

namespace {

constexpr unsigned kEntries = 1024;  // three for each packet of a flush
constexpr size_t kMaxPieces = 1024;  // what one vectored write of the host takes

Ring g_ring;
bool g_enabled = true;
int g_usable = -1;  // unknown, no, yes

// The user data of an entry: the tag, and which step it is: one of the writes of the bytes (as
// many as the host's limit on pieces a write needs), the commit or the sync.
constexpr uint64_t kCommitStep = 0xfffe;
constexpr uint64_t kSyncStep = 0xffff;
uint64_t Data(uint64_t tag, uint64_t step) {
  return tag << 16 | step;
}

struct Pending {
  std::vector<iovec> iov;       // the host reads it when it starts a write, on its own worker
  std::vector<uint64_t> parts;  // the bytes of each write
  unsigned partsLeft = 0;       // writes of the bytes not yet completed
  char commit[8] = {};  // the commit's bytes, kept here: the caller may reuse its own early
  size_t commitSize = 0;
  unsigned left = 0;  // completions still to come
  bool ok = true;
  bool taken = false;
};
std::unordered_map<uint64_t, Pending> g_pending;
RingChains g_queued;  // filled in, not handed over
std::vector<AppendEvent> g_events;                    // not yet collected

void Event(uint64_t tag, Pending& p) {
  AppendEvent e;
  e.tag = tag;
  e.taken = p.taken;
  e.ended = p.left == 0;
  e.ok = p.ok;
  g_events.push_back(e);
}

void Reap() {
  RingReap(&g_ring, [](const io_uring_cqe& c) {
    uint64_t data = io_uring_cqe_get_data64(&c);
    uint64_t step = data & 0xffff;
    auto it = g_pending.find(data >> 16);
    if (it == g_pending.end()) return;
    Pending& p = it->second;
    bool bytes = step < p.parts.size();
    bool ok = bytes                 ? c.res >= 0 && static_cast<uint64_t>(c.res) == p.parts[step]
              : step == kCommitStep ? c.res >= 0 && static_cast<size_t>(c.res) == p.commitSize
                                    : RingSyncOk(c.res);
    if (!ok) p.ok = false;
    bool wasTaken = p.taken;
    // The host is done with the bytes once every write of them has completed, or once a later
    // step has: a step runs, or is given up, only when the one before it has completed.
    if (bytes && p.partsLeft > 0) --p.partsLeft;
    p.taken = p.taken || !bytes || p.partsLeft == 0;
    --p.left;
    if (p.left == 0 || (p.taken && !wasTaken)) Event(it->first, p);
    if (p.left == 0) g_pending.erase(it);
  });
}

// Hands the queued entries to the host, waiting for `wait` completions of those it already has.
// What the host does not take never runs: those appends end as failed at once, and a chain taken
// only in part ends when its taken steps have.
bool Submit(unsigned wait, SysKind kind) {
  int taken = RingSubmit(&g_ring, std::min(wait, g_ring.inFlight), kind);
  RingSettleChains(
      taken, &g_queued,
      [](uint64_t tag, unsigned n) {
        Pending& p = g_pending[tag];
        p.left = n;
        p.partsLeft = std::min(p.partsLeft, n);
        p.ok = false;
      },
      [](uint64_t tag) {
        Pending& p = g_pending[tag];
        p.left = 0;
        p.ok = false;
        p.taken = true;
        Event(tag, p);
        g_pending.erase(tag);
      });
  return taken >= 0;
}

}  // namespace

bool BackgroundAppendsAvailable() {
  return g_enabled && !WriteLimitSet(CurrentSysGroup()) &&
         RingUsable(&g_ring, &g_usable, kEntries,
                    {IORING_OP_WRITEV, IORING_OP_WRITE, IORING_OP_FSYNC});
}

bool QueueAppend(const QueuedAppend& a) {
  if (!BackgroundAppendsAvailable() || g_pending.count(a.tag) != 0) return false;
  size_t parts = (a.count + kMaxPieces - 1) / kMaxPieces;
  unsigned entries = static_cast<unsigned>(parts) + (a.commitSize > 0 ? 2 : 1);
  if (a.count == 0 || entries > g_ring.entries || a.commitSize > sizeof Pending::commit) {
    return false;
  }
  while (g_ring.queued + g_ring.inFlight + entries > g_ring.entries) {
    // Room for its entries: what is queued goes to the host and a quarter of the ring is waited
    // for (the host may come back sooner: then again).
    if (!Submit(std::max(entries, g_ring.entries / 4), SysKind::Write)) return false;
    Reap();
  }
  Pending& p = g_pending[a.tag];
  p.iov.resize(a.count);
  p.parts.assign(parts, 0);
  for (size_t i = 0; i < a.count; ++i) {
    p.iov[i].iov_base = const_cast<void*>(a.pieces[i].data);
    p.iov[i].iov_len = a.pieces[i].size;
    p.parts[i / kMaxPieces] += a.pieces[i].size;
  }
  p.partsLeft = static_cast<unsigned>(parts);
  p.commitSize = a.commitSize;
  if (a.commitSize > 0) std::memcpy(p.commit, a.commit, a.commitSize);
  p.left = entries;
  // On a worker of the host's, not in the submitting call: that is what lets the program go on.
  // Each step is linked to the one before, so that it runs only when that one wrote all it had to.
  uint64_t offset = a.offset;
  for (size_t k = 0; k < parts; ++k) {
    size_t first = k * kMaxPieces;
    io_uring_sqe* e = RingNext(&g_ring);
    io_uring_prep_writev(e, a.fd, p.iov.data() + first,
                         static_cast<unsigned>(std::min(kMaxPieces, a.count - first)), offset);
    io_uring_sqe_set_flags(e, IOSQE_ASYNC | IOSQE_IO_LINK);
    io_uring_sqe_set_data64(e, Data(a.tag, k));
    offset += p.parts[k];
  }
  if (a.commitSize > 0) {
    io_uring_sqe* c = RingNext(&g_ring);
    io_uring_prep_write(c, a.fd, p.commit, static_cast<unsigned>(a.commitSize), a.commitAt);
    io_uring_sqe_set_flags(c, IOSQE_IO_LINK);
    io_uring_sqe_set_data64(c, Data(a.tag, kCommitStep));
  }
  io_uring_sqe* s = RingNext(&g_ring);
  io_uring_prep_fsync(s, a.fd, IORING_FSYNC_DATASYNC);
  io_uring_sqe_set_data64(s, Data(a.tag, kSyncStep));
  g_queued.emplace_back(a.tag, entries);
  return true;
}

void SubmitAppends() {
  if (g_ring.queued > 0) Submit(0, SysKind::Write);
}

void CollectAppends(AppendWait wait, std::vector<AppendEvent>* events) {
  if (g_ring.ready) {
    if (g_ring.queued > 0) Submit(0, SysKind::Write);
    Reap();
    if (wait == AppendWait::One && g_events.empty() && g_ring.inFlight > 0) {
      RingWait(&g_ring, 1, SysKind::Sync);  // a wait, as for a sync
      Reap();
    }
    // All that is in flight at once: one host call, not one for each completion.
    while (wait == AppendWait::All && g_ring.inFlight > 0) {
      RingWait(&g_ring, g_ring.inFlight, SysKind::Sync);
      Reap();
    }
  }
  events->insert(events->end(), g_events.begin(), g_events.end());
  g_events.clear();
}

size_t AppendsInFlight() {
  return g_pending.size();
}

void SetBackgroundAppends(bool on) {
  g_enabled = on;
}
