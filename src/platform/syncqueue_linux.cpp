// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/syncqueue.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/file.h"
#include "platform/uring.h"

namespace {

struct Done {
  int fd;
  int result;  // 0, or -errno
};

Ring g_ring;                 // data syncs only
std::vector<int> g_started;  // descriptors whose sync is in flight
std::vector<Done> g_done;    // completed, not yet waited for

constexpr unsigned kEntries = 64;

// Moves what has completed from the ring to g_done.
void Reap() {
  RingReap(&g_ring, [](const io_uring_cqe& c) {
    int fd = static_cast<int>(io_uring_cqe_get_data64(&c));
    auto started = std::find(g_started.begin(), g_started.end(), fd);
    if (started != g_started.end()) {
      g_started.erase(started);
      g_done.push_back(Done{fd, c.res});
    }
  });
}

// Waits until at least one sync in flight has completed.
bool WaitForOne() {
  if (RingSubmit(&g_ring, 1, SysKind::Sync) < 0) return false;
  Reap();
  return true;
}

}  // namespace

bool StartSync(int fd) {
  if (!RingReady(&g_ring, kEntries)) return false;
  // Never more in flight than the completion ring holds.
  io_uring_sqe* e;
  while ((e = RingNext(&g_ring)) == nullptr) {
    if (!WaitForOne()) return false;
  }
  io_uring_prep_fsync(e, fd, IORING_FSYNC_DATASYNC);
  io_uring_sqe_set_data64(e, static_cast<uint64_t>(fd));
  // Not taken: the entry is withdrawn and the sync is left to WaitSync.
  if (RingSubmit(&g_ring, 0, SysKind::Sync) != 1) return false;
  g_started.push_back(fd);
  return true;
}

bool WaitSync(int fd) {
  for (;;) {
    if (g_ring.ready) Reap();
    auto done =
        std::find_if(g_done.begin(), g_done.end(), [fd](const Done& d) { return d.fd == fd; });
    if (done != g_done.end()) {
      int result = done->result;
      g_done.erase(done);
      return RingSyncOk(result);
    }
    if (std::find(g_started.begin(), g_started.end(), fd) == g_started.end()) return FileSync(fd);
    if (!WaitForOne()) {
      // The ring failed: what it still completes is no longer awaited.
      g_started.erase(std::find(g_started.begin(), g_started.end(), fd));
      return FileSync(fd);
    }
  }
}
