// SPDX-License-Identifier: GPL-2.0-or-later
// A submission and a completion ring shared with the kernel (io_uring): set-up, entries,
// submission and completions. The background syncs and the background writes each have one.
#pragma once

#include <linux/io_uring.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/syscount.h"

struct Ring {
  bool tried = false;
  int fd = -1;
  unsigned entries = 0;
  unsigned* sqHead = nullptr;
  unsigned* sqTail = nullptr;
  unsigned sqMask = 0;
  unsigned* sqArray = nullptr;
  io_uring_sqe* sqes = nullptr;
  unsigned* cqHead = nullptr;
  unsigned* cqTail = nullptr;
  unsigned cqMask = 0;
  io_uring_cqe* cqes = nullptr;
  unsigned queued = 0;    // entries filled and not yet handed to the kernel
  unsigned inFlight = 0;  // handed over, not yet completed
};

// Sets the ring up with `entries` submission entries on its first use; false when the host has
// none (or forbids it).
bool RingReady(Ring* r, unsigned entries);

// True when the host's ring carries out every one of the operations `ops`.
bool RingSupports(const Ring& r, std::initializer_list<uint8_t> ops);

// Remembers in *usable (-1: not yet asked) whether `r` can be set up with `entries` and carries
// out `ops`, asking the host the first time only; returns it.
bool RingUsable(Ring* r, int* usable, unsigned entries, std::initializer_list<uint8_t> ops);

// The next submission entry, zeroed, or nullptr when as many are filled or in flight as the
// completion ring can hold.
io_uring_sqe* RingNext(Ring* r);

// Hands the entries filled since the last call to the kernel and waits for `wait` completions;
// the call counts as a host call of `kind`. Returns how many entries the kernel took, or -1.
// Entries it did not take are withdrawn.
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

// Calls f(completion) for every completion there is, then frees them.
template <typename F>
void RingReap(Ring* r, F f) {
  unsigned head = *r->cqHead;
  unsigned tail = std::atomic_ref<const unsigned>(*r->cqTail).load(std::memory_order_acquire);
  for (; head != tail; ++head) {
    f(r->cqes[head & r->cqMask]);
    --r->inFlight;
  }
  std::atomic_ref<unsigned>(*r->cqHead).store(head, std::memory_order_release);
}
