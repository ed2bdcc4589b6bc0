// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/appendqueue.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/uring.h"
#include "platform/syscount.h"

namespace {

constexpr unsigned kEntries = 1024;  // three for each packet of a flush
constexpr size_t kMaxPieces = 1024;  // what one vectored write of the host takes

Ring g_ring;
bool g_enabled = true;
int g_usable = -1;  // unknown, no, yes

// The user data of an entry: the tag, and which of the three steps it is.
enum Step : uint64_t { kBytes = 0, kCommit = 1, kSync = 2 };
uint64_t Data(uint64_t tag, Step step) {
  return tag << 2 | step;
}

struct Pending {
  std::vector<iovec> iov;  // the host reads it when it starts the write, on its own worker
  uint64_t size = 0;       // the pieces' bytes
  char commit[8] = {};     // the commit's bytes, kept here: the caller may reuse its own early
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
    auto step = static_cast<Step>(c.user_data & 3);
    auto it = g_pending.find(c.user_data >> 2);
    if (it == g_pending.end()) return;
    Pending& p = it->second;
    bool ok = step == kBytes    ? c.res >= 0 && static_cast<uint64_t>(c.res) == p.size
              : step == kCommit ? c.res >= 0 && static_cast<size_t>(c.res) == p.commitSize
                                : RingSyncOk(c.res);
    if (!ok) p.ok = false;
    bool wasTaken = p.taken;
    // Whichever completion of an append comes first, its bytes have been written or given up:
    // a later step runs, or is given up, only once the one before it has completed.
    p.taken = true;
    --p.left;
    if (p.left == 0 || !wasTaken) Event(it->first, p);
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
  if (a.count == 0 || a.count > kMaxPieces || a.commitSize > sizeof Pending::commit) return false;
  unsigned entries = a.commitSize > 0 ? 3 : 2;
  while (g_ring.queued + g_ring.inFlight + entries > g_ring.entries) {
    // Room for its entries: what is queued goes to the host and a quarter of the ring is waited
    // for (the host may come back sooner: then again).
    if (!Submit(std::max(entries, g_ring.entries / 4), SysKind::Write)) return false;
    Reap();
  }
  Pending& p = g_pending[a.tag];
  p.iov.resize(a.count);
  for (size_t i = 0; i < a.count; ++i) {
    p.iov[i].iov_base = const_cast<void*>(a.pieces[i].data);
    p.iov[i].iov_len = a.pieces[i].size;
    p.size += a.pieces[i].size;
  }
  p.commitSize = a.commitSize;
  if (a.commitSize > 0) std::memcpy(p.commit, a.commit, a.commitSize);
  p.left = entries;
  // On a worker of the host's, not in the submitting call: that is what lets the program go on.
  // Each step is linked to the one before, so that it runs only when that one wrote all it had to.
  io_uring_sqe* e = RingNext(&g_ring);
  e->opcode = IORING_OP_WRITEV;
  e->fd = a.fd;
  e->addr = reinterpret_cast<uint64_t>(p.iov.data());
  e->len = static_cast<uint32_t>(a.count);
  e->off = a.offset;
  e->flags = IOSQE_ASYNC | IOSQE_IO_LINK;
  e->user_data = Data(a.tag, kBytes);
  if (a.commitSize > 0) {
    io_uring_sqe* c = RingNext(&g_ring);
    c->opcode = IORING_OP_WRITE;
    c->fd = a.fd;
    c->addr = reinterpret_cast<uint64_t>(p.commit);
    c->len = static_cast<uint32_t>(a.commitSize);
    c->off = a.commitAt;
    c->flags = IOSQE_IO_LINK;
    c->user_data = Data(a.tag, kCommit);
  }
  io_uring_sqe* s = RingNext(&g_ring);
  s->opcode = IORING_OP_FSYNC;
  s->fd = a.fd;
  s->fsync_flags = IORING_FSYNC_DATASYNC;
  s->user_data = Data(a.tag, kSync);
  g_queued.emplace_back(a.tag, entries);
  return true;
}

void SubmitAppends() {
  if (g_ring.queued > 0) Submit(0, SysKind::Write);
}

void CollectAppends(AppendWait wait, std::vector<AppendEvent>* events) {
  if (g_ring.fd >= 0) {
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
