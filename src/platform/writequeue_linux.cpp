// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/writequeue.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/uring.h"

namespace {

constexpr unsigned kEntries = 512;

// The cut of a file (Linux 6.9); older headers do not name it. Whether the host knows it is asked
// at run time, so that an older host simply writes in the foreground.
static_assert(IORING_OP_WRITE == 23, "io_uring operations are numbered as the kernel numbers them");
constexpr uint8_t kOpFtruncate = 55;

Ring g_ring;  // writes and cuts only
bool g_enabled = true;
int g_usable = -1;  // unknown, no, yes

struct Pending {
  unsigned left = 0;  // completions still to come: the write, the cut, the close
  bool ok = true;
  size_t size = 0;
  int fd = -1;
  bool closeAsked = false;
  bool closed = false;
};
std::unordered_map<uint64_t, Pending> g_pending;
RingChains g_queued;  // filled in, not handed over
std::vector<WriteDone> g_completed;                   // completed, not yet collected

// The user data of an entry: the tag, and which of the three it is.
enum Step : uint64_t { kWrite = 0, kCut = 1, kClose = 2 };
uint64_t Data(uint64_t tag, Step step) {
  return tag << 2 | step;
}

void Finish(uint64_t tag, bool ok) {
  auto it = g_pending.find(tag);
  if (it != g_pending.end()) {
    // A close that never ran is made here: the caller counts on the descriptor being gone.
    if (it->second.closeAsked && !it->second.closed) close(it->second.fd);
    g_pending.erase(it);
  }
  g_completed.push_back(WriteDone{tag, ok});
}

void Reap() {
  RingReap(&g_ring, [](const io_uring_cqe& c) {
    auto step = static_cast<Step>(io_uring_cqe_get_data64(&c) & 3);
    auto it = g_pending.find(io_uring_cqe_get_data64(&c) >> 2);
    if (it == g_pending.end()) return;
    Pending& p = it->second;
    bool ok = step == kWrite ? c.res >= 0 && static_cast<size_t>(c.res) == p.size : c.res == 0;
    if (step == kClose) p.closed = true;  // a failed close leaves no descriptor either
    if (!ok) p.ok = false;
    if (--p.left == 0) Finish(it->first, p.ok);
  });
}

// Hands the queued entries to the host, waiting for `wait` completions. What the host does not
// take never runs, and counts as failed: its caller does the work itself.
bool Submit(unsigned wait) {
  // Only what the host already has is waited for: what this call hands over may not all be taken,
  // and a wait for more than will ever complete would not end.
  int taken = RingSubmit(&g_ring, std::min(wait, g_ring.inFlight), SysKind::Write);
  RingSettleChains(
      taken, &g_queued,
      [](uint64_t tag, unsigned n) {
        // A write taken without what follows it: it runs, and then tells of a failure.
        g_pending[tag].left = n;
        g_pending[tag].ok = false;
      },
      [](uint64_t tag) { Finish(tag, false); });
  return taken >= 0;
}

}  // namespace

bool BackgroundWritesAvailable() {
  return g_enabled &&
         RingUsable(&g_ring, &g_usable, kEntries, {IORING_OP_WRITE, kOpFtruncate, IORING_OP_CLOSE});
}

bool QueueWrite(const QueuedWrite& w) {
  if (!BackgroundWritesAvailable() || g_pending.count(w.tag) != 0) return false;
  unsigned entries = 1 + (w.cut ? 1 : 0) + (w.close ? 1 : 0);
  // Room for its entries: else what is queued goes to the host and a quarter of the ring is
  // waited for at once, so that a full ring costs a few host calls however slow the disk is.
  while (g_ring.queued + g_ring.inFlight + entries > g_ring.entries) {
    if (!Submit(std::max(entries, g_ring.entries / 4))) return false;
    Reap();
  }
  // On a worker of the host's, not in the submitting call: that is what lets the program go on.
  // Each step follows the one before even when that failed, so that the close always comes; the
  // caller writes a failed one again itself.
  io_uring_sqe* e = RingNext(&g_ring);
  io_uring_prep_write(e, w.fd, w.data, static_cast<unsigned>(w.size), w.offset);
  io_uring_sqe_set_flags(e, IOSQE_ASYNC | (entries > 1 ? IOSQE_IO_HARDLINK : 0));
  io_uring_sqe_set_data64(e, Data(w.tag, kWrite));
  if (w.cut) {
    // liburing of Debian 12 has no call for the cut: its entry is a plain one of the operation.
    io_uring_sqe* t = RingNext(&g_ring);
    io_uring_prep_rw(kOpFtruncate, t, w.fd, nullptr, 0, w.cutTo);
    io_uring_sqe_set_flags(t, w.close ? IOSQE_IO_HARDLINK : 0);
    io_uring_sqe_set_data64(t, Data(w.tag, kCut));
  }
  if (w.close) {
    io_uring_sqe* c = RingNext(&g_ring);
    io_uring_prep_close(c, w.fd);
    io_uring_sqe_set_data64(c, Data(w.tag, kClose));
  }
  Pending p;
  p.left = entries;
  p.size = w.size;
  p.fd = w.fd;
  p.closeAsked = w.close;
  g_pending[w.tag] = p;
  g_queued.emplace_back(w.tag, entries);
  return true;
}

void CollectWrites(bool wait, std::vector<WriteDone>* done) {
  if (g_ring.ready) {
    if (g_ring.queued > 0) Submit(0);
    Reap();
    // All that is in flight at once: one host call, not one for each completion.
    while (wait && !g_pending.empty() && g_ring.inFlight > 0) {
      RingWait(&g_ring, g_ring.inFlight, SysKind::Write);
      Reap();
    }
  }
  done->insert(done->end(), g_completed.begin(), g_completed.end());
  g_completed.clear();
  if (wait) {
    // The host failed to tell of these: they count as failed, and their callers write them.
    std::vector<uint64_t> left;
    for (const auto& entry : g_pending) left.push_back(entry.first);
    for (uint64_t tag : left) Finish(tag, false);
    done->insert(done->end(), g_completed.begin(), g_completed.end());
    g_completed.clear();
  }
}

size_t WritesInFlight() {
  return g_pending.size() + g_completed.size();
}

void SetBackgroundWrites(bool on) {
  g_enabled = on;
}
