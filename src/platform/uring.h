// SPDX-License-Identifier: GPL-2.0-or-later
// The host's asynchronous I/O (io_uring) through liburing: one ring for each of the background
// syncs, writes and appends, the count of the host calls they make, and the bookkeeping of what
// the host took, has in flight and has completed.
#pragma once

#include <liburing.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/asyncio.h"
#include "platform/syscount.h"

struct Ring {
  bool tried = false;
  bool ready = false;
  io_uring ring{};
  unsigned entries = 0;   // at most this many filled, in flight and withdrawn together
  unsigned queued = 0;    // entries filled and not yet handed to the host
  unsigned inFlight = 0;  // handed over, not yet completed
  // Entries the host did not take when they were handed over: turned into no-ops that the next
  // hand-over gives it, so that their work never runs (the callers do it themselves).
  unsigned withdrawn = 0;
  std::vector<io_uring_sqe*> filled;  // the entries of `queued`, in order
};

// The user data of a withdrawn entry: no caller's tag has it.
constexpr uint64_t kRingWithdrawn = ~uint64_t{0};

// Sets the ring up with `entries` submission entries on its first use; false when the host has
// none (or forbids it).
bool RingReady(Ring* r, unsigned entries);

// True when the host's ring carries out every one of the operations `ops`.
bool RingSupports(Ring* r, std::initializer_list<uint8_t> ops);

// Remembers in *usable (-1: not yet asked) whether `r` can be set up with `entries` and carries
// out `ops`, asking the host the first time only; returns it.
bool RingUsable(Ring* r, int* usable, unsigned entries, std::initializer_list<uint8_t> ops);

// The next submission entry, to be filled with an io_uring_prep_* call, or nullptr when as many
// are filled or in flight as the completion ring can hold.
io_uring_sqe* RingNext(Ring* r);

// Hands the entries filled since the last call to the host and waits for `wait` completions;
// the call counts as a host call of `kind`. Returns how many of the filled entries the host
// took, or -1. Entries it did not take are withdrawn: they never run.
int RingSubmit(Ring* r, unsigned wait, SysKind kind);

// Waits for `wait` completions of what the ring already has in flight (at most that many), as a
// host call of `kind`. Should the host refuse to be waited on, the process ends at once with a
// line on standard error: the host may still be reading buffers that the program would free or
// reuse, and what such an end leaves is what a crash leaves, which the next run repairs.
void RingWait(Ring* r, unsigned wait, SysKind kind);

// Whether the result of a sync entry is a success: as with fdatasync, a file where syncing has
// no meaning is fine.
inline bool RingSyncOk(int res) {
  return res == 0 || res == -EINVAL || res == -EROFS || res == -ENOTSUP;
}

// Chains of entries handed over in one RingSubmit, each under the caller's tag, in order.
using RingChains = std::vector<std::pair<uint64_t, unsigned>>;

// After a RingSubmit that returned `taken`: calls partial(tag, n) for the chain of which the host
// took only the first n entries (those run; the rest never do), and none(tag) for each chain it
// did not take at all. Then forgets the chains.
template <typename Partial, typename None>
void RingSettleChains(int taken, RingChains* chains, Partial partial, None none) {
  unsigned used = taken < 0 ? 0 : static_cast<unsigned>(taken);
  for (const auto& [tag, entries] : *chains) {
    if (used >= entries) {
      used -= entries;
    } else if (used > 0) {
      partial(tag, used);
      used = 0;
    } else {
      none(tag);
    }
  }
  chains->clear();
}

// Calls f(completion) for every completion there is of the callers' entries, then frees them all.
template <typename F>
void RingReap(Ring* r, F f) {
  if (!r->ready) return;
  unsigned head;
  unsigned seen = 0;
  io_uring_cqe* cqe;
  io_uring_for_each_cqe(&r->ring, head, cqe) {
    if (io_uring_cqe_get_data64(cqe) != kRingWithdrawn) f(*cqe);
    ++seen;
  }
  io_uring_cq_advance(&r->ring, seen);
  r->inFlight -= seen;
}
