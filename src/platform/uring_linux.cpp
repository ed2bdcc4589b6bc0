// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/uring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/process.h"

namespace {

bool g_hostRings = true;

// One entry into the host: hands over what is filled (and what was withdrawn before) and waits
// for `wait` completions. liburing enters the host exactly when there is something to hand over
// or to wait for; that is the call counted. Returns what the host took of the withdrawn and the
// filled entries together, or -errno.
int Enter(Ring* r, unsigned wait, SysKind kind) {
  int n;
  do {
    if (io_uring_sq_ready(&r->ring) > 0 || wait > 0) CountSysCall(kind);
    n = io_uring_submit_and_wait(&r->ring, wait);
  } while (n == -EINTR);
  if (n < 0) return n;
  // The host takes the entries in ring order: the withdrawn ones come first.
  unsigned taken = static_cast<unsigned>(n);
  unsigned old = std::min(taken, r->withdrawn);
  r->withdrawn -= old;
  r->inFlight += taken;
  return static_cast<int>(taken - old);
}

}  // namespace

void SetHostRings(bool on) {
  g_hostRings = on;
}

bool RingReady(Ring* r, unsigned entries) {
  if (r->tried || !g_hostRings) return r->ready && g_hostRings;
  r->tried = true;
  CountSysCall(SysKind::Other);
  if (io_uring_queue_init(entries, &r->ring, 0) != 0) return false;
  // The set-up maps the rings: one mapping for both where the host can, then the entries.
  CountSysCall(SysKind::Other);
  if ((r->ring.features & IORING_FEAT_SINGLE_MMAP) == 0) CountSysCall(SysKind::Other);
  CountSysCall(SysKind::Other);
  r->ready = true;
  r->entries = std::min(r->ring.sq.ring_entries, r->ring.cq.ring_entries);
  r->filled.reserve(r->entries);
  return true;
}

bool RingSupports(Ring* r, std::initializer_list<uint8_t> ops) {
  if (!r->ready) return false;
  CountSysCall(SysKind::Other);
  io_uring_probe* probe = io_uring_get_probe_ring(&r->ring);
  if (probe == nullptr) return false;
  bool all = std::all_of(ops.begin(), ops.end(),
                         [probe](uint8_t op) { return io_uring_opcode_supported(probe, op); });
  io_uring_free_probe(probe);
  return all;
}

bool RingUsable(Ring* r, int* usable, unsigned entries, std::initializer_list<uint8_t> ops) {
  if (*usable < 0) *usable = RingReady(r, entries) && RingSupports(r, ops) ? 1 : 0;
  return *usable == 1;
}

io_uring_sqe* RingNext(Ring* r) {
  if (r->queued + r->inFlight + r->withdrawn >= r->entries) return nullptr;
  io_uring_sqe* e = io_uring_get_sqe(&r->ring);
  if (e == nullptr) return nullptr;
  r->filled.push_back(e);
  ++r->queued;
  return e;
}

void RingWait(Ring* r, unsigned wait, SysKind kind) {
  wait = std::min(wait, r->inFlight);
  if (wait == 0) return;
  for (;;) {
    int n = Enter(r, wait, kind);
    if (n >= 0) return;
    // A completion ring over its size: its completions are there to be reaped.
    if (n == -EBUSY || n == -EAGAIN) return;
    std::fprintf(stderr, "Error: the host's asynchronous I/O cannot be waited for: %s\n",
                 std::strerror(-n));
    ExitProcessAtOnce(255);
  }
}

int RingSubmit(Ring* r, unsigned wait, SysKind kind) {
  int n = Enter(r, wait, kind);
  unsigned taken = n < 0 ? 0 : std::min(static_cast<unsigned>(n), r->queued);
  // What the host did not take stays in the ring for its next entry; it must not do that work
  // then, since the callers do it themselves: each such entry becomes a no-op.
  for (unsigned i = taken; i < r->queued; ++i) {
    io_uring_sqe* e = r->filled[i];
    io_uring_prep_nop(e);
    io_uring_sqe_set_data64(e, kRingWithdrawn);
    ++r->withdrawn;
  }
  r->queued = 0;
  r->filled.clear();
  return n < 0 ? -1 : static_cast<int>(taken);
}
