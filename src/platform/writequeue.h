// SPDX-License-Identifier: GPL-2.0-or-later
// Writes that the host carries out in the background (its asynchronous I/O, on a core of its
// own), while the program goes on: each writes bytes at an offset of an open file, then, when
// asked, cuts the file to a length and closes the descriptor. The caller keeps the bytes in place
// (and the descriptor open, unless it is to be closed) until the write has been collected. Where
// the host offers no such I/O, nothing is queued and the caller does the work itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct QueuedWrite {
  uint64_t tag = 0;  // the caller's name for it
  int fd = -1;
  const void* data = nullptr;
  size_t size = 0;
  uint64_t offset = 0;
  bool cut = false;  // cut the file to `cutTo` after the write
  uint64_t cutTo = 0;
  bool close = false;  // close `fd` at the end: it is closed when the write is collected, in any
                       // case, also when the write failed
};

struct WriteDone {
  uint64_t tag = 0;
  bool ok = false;  // every byte written and the cut made
};

// True when writes can be queued (the test seam SetBackgroundWrites(false) says no).
bool BackgroundWritesAvailable();

// Queues one write; false when it could not be queued (then nothing of it was done). Queued
// writes go to the host at the latest with the next CollectWrites.
bool QueueWrite(const QueuedWrite& w);

// Hands what is queued to the host and appends to *done the writes that have completed: all of
// them when `wait`, else those completed so far.
void CollectWrites(bool wait, std::vector<WriteDone>* done);

// How many queued writes have not been collected.
size_t WritesInFlight();

// Test seam: with false, no write is queued from now on (the callers' own path is taken).
void SetBackgroundWrites(bool on);
