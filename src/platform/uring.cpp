// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/uring.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/process.h"

// Talks to io_uring through raw system calls and works directly on ring memory shared with the
// kernel. Set-up is tried once per Ring, and its descriptor is what the later probe, submit and
// wait calls use. RingNext fills entries privately, counting them in `queued`; RingSubmit then
// publishes them by moving the shared tail and adds what the kernel took to `inFlight`. RingWait
// hands over nothing and waits only for work already in flight.
bool RingReady(Ring* ring, unsigned entries) {
  Ring& r = *ring;
  if (r.tried) return r.fd >= 0;
  r.tried = true;
  io_uring_params p;
  std::memset(&p, 0, sizeof p);
  CountSysCall(SysKind::Other);
  int fd = static_cast<int>(syscall(__NR_io_uring_setup, entries, &p));
  if (fd < 0) return false;
  // The array is the last part of its ring, so its offset plus its size gives the length to map.
  size_t sqLen = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cqLen = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
  // One mapping then serves both rings, so it must reach the end of the longer one.
  if (single) sqLen = cqLen = std::max(sqLen, cqLen);
  CountSysCall(SysKind::Other);
  void* sq = mmap(nullptr, sqLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                  IORING_OFF_SQ_RING);
  void* cq = sq;
  if (!single && sq != MAP_FAILED) {
    CountSysCall(SysKind::Other);
    cq = mmap(nullptr, cqLen, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
              IORING_OFF_CQ_RING);
  }
  void* sqes = MAP_FAILED;
  if (sq != MAP_FAILED && cq != MAP_FAILED) {
    CountSysCall(SysKind::Other);
    sqes = mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
  }
  // Catches a failure of any mapping, since `sqes` keeps MAP_FAILED when an earlier one failed.
  if (sqes == MAP_FAILED) {
    close(fd);  // the mappings of a failed set-up go with the process
    return false;
  }
  auto* sqBytes = static_cast<char*>(sq);
  auto* cqBytes = static_cast<char*>(cq);
  r.fd = fd;
  // Bounding by the smaller ring leaves room for a completion of each entry in flight.
  r.entries = std::min(p.sq_entries, p.cq_entries);
  r.sqHead = reinterpret_cast<unsigned*>(sqBytes + p.sq_off.head);
  r.sqTail = reinterpret_cast<unsigned*>(sqBytes + p.sq_off.tail);
  r.sqMask = *reinterpret_cast<unsigned*>(sqBytes + p.sq_off.ring_mask);
  r.sqArray = reinterpret_cast<unsigned*>(sqBytes + p.sq_off.array);
  r.sqes = static_cast<io_uring_sqe*>(sqes);
  r.cqHead = reinterpret_cast<unsigned*>(cqBytes + p.cq_off.head);
  r.cqTail = reinterpret_cast<unsigned*>(cqBytes + p.cq_off.tail);
  r.cqMask = *reinterpret_cast<unsigned*>(cqBytes + p.cq_off.ring_mask);
  r.cqes = reinterpret_cast<io_uring_cqe*>(cqBytes + p.cq_off.cqes);
  return true;
}

bool RingSupports(const Ring& r, std::initializer_list<uint8_t> ops) {
  if (r.fd < 0) return false;
  constexpr unsigned kOps = 256;
  // The operation records follow the probe header in one zeroed block; 256 of them cover each
  // uint8_t opcode.
  std::vector<unsigned char> buf(sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op), 0);
  auto* probe = reinterpret_cast<io_uring_probe*>(buf.data());
  CountSysCall(SysKind::Other);
  if (syscall(__NR_io_uring_register, r.fd, IORING_REGISTER_PROBE, probe, kOps) < 0) return false;
  for (uint8_t op : ops) {
    if (op > probe->last_op || (probe->ops[op].flags & IO_URING_OP_SUPPORTED) == 0) return false;
  }
  return true;
}

bool RingUsable(Ring* r, int* usable, unsigned entries, std::initializer_list<uint8_t> ops) {
  // The first answer sticks: later calls do not look at `entries` or `ops` again.
  if (*usable < 0) *usable = RingReady(r, entries) && RingSupports(*r, ops) ? 1 : 0;
  return *usable == 1;
}

io_uring_sqe* RingNext(Ring* r) {
  if (r->queued + r->inFlight >= r->entries) return nullptr;
  // The shared tail stays put until RingSubmit, so `queued` is added to find the free slot: tail
  // 510, 3 queued and mask 511 give 513 & 511 = slot 1.
  unsigned tail = *r->sqTail + r->queued;
  unsigned index = tail & r->sqMask;
  io_uring_sqe* e = &r->sqes[index];
  // Slots are reused, so fields of an earlier operation must not linger.
  std::memset(e, 0, sizeof *e);
  r->sqArray[index] = index;
  ++r->queued;
  return e;
}

void RingWait(Ring* r, unsigned wait, SysKind kind) {
  // Waiting for more than is in flight could block forever: 8 asked with 3 in flight becomes 3.
  wait = std::min(wait, r->inFlight);
  if (wait == 0) return;
  for (;;) {
    CountSysCall(kind);
    int n = static_cast<int>(
        syscall(__NR_io_uring_enter, r->fd, 0u, wait, IORING_ENTER_GETEVENTS, nullptr, 0));
    if (n >= 0) return;
    if (errno == EINTR) continue;
    // A completion ring over its size: its completions are there to be reaped.
    if (errno == EBUSY || errno == EAGAIN) return;
    std::fprintf(stderr, "Error: the host's asynchronous I/O cannot be waited for: %s\n",
                 std::strerror(errno));
    ExitProcessAtOnce(255);
  }
}

int RingSubmit(Ring* r, unsigned wait, SysKind kind) {
  unsigned submit = r->queued;
  unsigned tail = *r->sqTail;
  // The release order makes the filled entries visible to the kernel before the new tail.
  std::atomic_ref<unsigned>(*r->sqTail).store(tail + submit, std::memory_order_release);
  r->queued = 0;
  int n;
  do {
    CountSysCall(kind);
    n = static_cast<int>(syscall(__NR_io_uring_enter, r->fd, submit, wait,
                                 wait > 0 ? IORING_ENTER_GETEVENTS : 0u, nullptr, 0));
  } while (n < 0 && errno == EINTR);
  unsigned taken = n < 0 ? 0 : static_cast<unsigned>(n);
  // With tail 100, 5 submitted and 3 taken, the tail goes back from 105 to 103 and `inFlight`
  // grows by 3.
  if (taken < submit) {
    // What the kernel did not take is withdrawn: its callers do that work themselves.
    std::atomic_ref<unsigned>(*r->sqTail).store(tail + taken, std::memory_order_release);
  }
  r->inFlight += taken;
  return n < 0 ? -1 : n;
}
