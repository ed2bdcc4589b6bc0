// SPDX-License-Identifier: GPL-2.0-or-later
// The Linux layer's rings of the host's asynchronous I/O (io_uring): built with that layer only.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/file.h"
#include "platform/uring.h"
#include "testutil.h"

namespace {

// The host stops taking entries at one it refuses: what follows it is withdrawn and never runs,
// not even when the next hand-over gives the host what is left in its ring.
TEST(Ring, EntriesTheHostDidNotTakeNeverRun) {
  Ring ring;
  if (!RingReady(&ring, 8)) GTEST_SKIP() << "the host has no io_uring";
  TempDir dir;
  int fd = FileOpen(dir / "f", FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Truncate);
  ASSERT_GE(fd, 0);
  io_uring_sqe* refused = RingNext(&ring);
  ASSERT_NE(refused, nullptr);
  io_uring_prep_rw(250, refused, fd, nullptr, 0, 0);  // no such operation
  io_uring_sqe_set_data64(refused, 1);
  io_uring_sqe* write = RingNext(&ring);
  ASSERT_NE(write, nullptr);
  io_uring_prep_write(write, fd, "late", 4, 0);
  io_uring_sqe_set_data64(write, 2);
  EXPECT_EQ(RingSubmit(&ring, 0, SysKind::Write), 1);

  io_uring_sqe* sync = RingNext(&ring);
  ASSERT_NE(sync, nullptr);
  io_uring_prep_fsync(sync, fd, IORING_FSYNC_DATASYNC);
  io_uring_sqe_set_data64(sync, 3);
  EXPECT_EQ(RingSubmit(&ring, 0, SysKind::Sync), 1);
  RingWait(&ring, ring.inFlight, SysKind::Sync);
  std::vector<uint64_t> seen;
  std::vector<int> results;
  RingReap(&ring, [&](const io_uring_cqe& c) {
    seen.push_back(io_uring_cqe_get_data64(&c));
    results.push_back(c.res);
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(results, (std::vector<int>{-EINVAL, 0}));
  EXPECT_EQ(ring.inFlight, 0u);
  EXPECT_EQ(ReadFile(dir / "f"), "") << "the withdrawn write ran";
  FileClose(fd);
  io_uring_queue_exit(&ring.ring);
}

}  // namespace
