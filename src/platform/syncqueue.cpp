// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/syncqueue.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/syscount.h"

namespace {

// A submission and a completion ring shared with the kernel (io_uring), used for data syncs only.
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
  unsigned inFlight = 0;
};

struct Done {
  int fd;
  int result;  // 0, or -errno
};

Ring g_ring;
std::vector<int> g_started;  // descriptors whose sync is in flight
std::vector<Done> g_done;    // completed, not yet waited for

constexpr unsigned kEntries = 64;

unsigned Load(const unsigned* p) {
  return std::atomic_ref<const unsigned>(*p).load(std::memory_order_acquire);
}
void Store(unsigned* p, unsigned v) {
  std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
}

int Enter(unsigned submit, unsigned wait) {
  int r;
  do {
    CountSysCall(SysKind::Sync);
    r = static_cast<int>(syscall(__NR_io_uring_enter, g_ring.fd, submit, wait,
                                 wait > 0 ? IORING_ENTER_GETEVENTS : 0u, nullptr, 0));
  } while (r < 0 && errno == EINTR);
  return r;
}

// Sets the ring up on first use; false when the host has none (or forbids it).
bool Ready() {
  Ring& r = g_ring;
  if (r.tried) return r.fd >= 0;
  r.tried = true;
  io_uring_params p;
  std::memset(&p, 0, sizeof p);
  CountSysCall(SysKind::Other);
  int fd = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &p));
  if (fd < 0) return false;
  size_t sqLen = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  size_t cqLen = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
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
  if (sqes == MAP_FAILED) {
    close(fd);  // the mappings of a failed set-up go with the process
    return false;
  }
  auto* sqBytes = static_cast<char*>(sq);
  auto* cqBytes = static_cast<char*>(cq);
  r.fd = fd;
  r.entries = p.sq_entries;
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

// Moves what has completed from the ring to g_done.
void Reap() {
  Ring& r = g_ring;
  unsigned head = *r.cqHead;
  unsigned tail = Load(r.cqTail);
  for (; head != tail; ++head) {
    const io_uring_cqe& c = r.cqes[head & r.cqMask];
    int fd = static_cast<int>(c.user_data);
    auto started = std::find(g_started.begin(), g_started.end(), fd);
    if (started != g_started.end()) {
      g_started.erase(started);
      g_done.push_back(Done{fd, c.res});
    }
    --r.inFlight;
  }
  Store(r.cqHead, head);
}

// Waits until at least one sync in flight has completed.
bool WaitForOne() {
  if (Enter(0, 1) < 0) return false;
  Reap();
  return true;
}

}  // namespace

bool StartSync(int fd) {
  if (!Ready()) return false;
  Ring& r = g_ring;
  // Never more in flight than the completion ring holds.
  while (r.inFlight >= r.entries) {
    if (!WaitForOne()) return false;
  }
  unsigned tail = *r.sqTail;
  unsigned index = tail & r.sqMask;
  io_uring_sqe& e = r.sqes[index];
  std::memset(&e, 0, sizeof e);
  e.opcode = IORING_OP_FSYNC;
  e.fd = fd;
  e.fsync_flags = IORING_FSYNC_DATASYNC;
  e.user_data = static_cast<uint64_t>(fd);
  r.sqArray[index] = index;
  Store(r.sqTail, tail + 1);
  if (Enter(1, 0) != 1) {
    // Not taken: the entry is withdrawn and the sync is left to WaitSync.
    Store(r.sqTail, tail);
    return false;
  }
  ++r.inFlight;
  g_started.push_back(fd);
  return true;
}

bool WaitSync(int fd) {
  for (;;) {
    if (g_ring.fd >= 0) Reap();
    auto done =
        std::find_if(g_done.begin(), g_done.end(), [fd](const Done& d) { return d.fd == fd; });
    if (done != g_done.end()) {
      int result = done->result;
      g_done.erase(done);
      // As with fdatasync: a file where syncing has no meaning is fine.
      return result == 0 || result == -EINVAL || result == -EROFS || result == -ENOTSUP;
    }
    if (std::find(g_started.begin(), g_started.end(), fd) == g_started.end()) return FileSync(fd);
    if (!WaitForOne()) {
      // The ring failed: what it still completes is no longer awaited.
      g_started.erase(std::find(g_started.begin(), g_started.end(), fd));
      return FileSync(fd);
    }
  }
}
