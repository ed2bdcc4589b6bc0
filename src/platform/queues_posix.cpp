// SPDX-License-Identifier: GPL-2.0-or-later
// The POSIX layer has no asynchronous I/O of the host's: nothing is queued, and every caller
// writes and syncs in the foreground, with the same bytes in the same order.
#include "platform/appendqueue.h"
#include "platform/asyncio.h"
#include "platform/file.h"
#include "platform/syncqueue.h"
#include "platform/writequeue.h"

void SetHostRings(bool) {}

bool StartSync(int) {
  return false;
}

bool WaitSync(int fd) {
  return FileSync(fd);
}

bool BackgroundWritesAvailable() {
  return false;
}

bool QueueWrite(const QueuedWrite&) {
  return false;
}

void CollectWrites(bool, std::vector<WriteDone>*) {}

size_t WritesInFlight() {
  return 0;
}

void SetBackgroundWrites(bool) {}

bool BackgroundAppendsAvailable() {
  return false;
}

bool QueueAppend(const QueuedAppend&) {
  return false;
}

void SubmitAppends() {}

void CollectAppends(AppendWait, std::vector<AppendEvent>*) {}

size_t AppendsInFlight() {
  return 0;
}

void SetBackgroundAppends(bool) {}
