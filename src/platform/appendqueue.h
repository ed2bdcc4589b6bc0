// SPDX-License-Identifier: GPL-2.0-or-later
// Appends that the host carries out in the background (its asynchronous I/O, on cores of its
// own) while the program goes on: the bytes are written behind a file's end, then a short write
// commits them, then the file's data is made durable. Each step starts only when the one before
// has succeeded. The caller keeps the bytes in place until the host has taken them
// (AppendEvent::taken) and the descriptor open until the append has ended (AppendEvent::ended).
// Where the host offers no such I/O, nothing is queued and the caller does the work itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/file.h"

struct QueuedAppend {
  uint64_t tag = 0;  // the caller's name for it
  int fd = -1;
  uint64_t offset = 0;  // where the pieces go
  const FilePiece* pieces = nullptr;
  size_t count = 0;  // the pieces are read while queueing: they need not outlive the call (their
                     // bytes must, see above); any number, written in as many writes as needed
  // Written once the pieces are: `commitSize` bytes (at most 8, copied while queueing) at
  // `commitAt`; none when 0.
  uint64_t commitAt = 0;
  const void* commit = nullptr;
  size_t commitSize = 0;
};

struct AppendEvent {
  uint64_t tag = 0;
  bool taken = false;  // the host is done with the pieces' bytes
  bool ended = false;  // the last step is done or given up; `ok` holds
  bool ok = false;     // every byte written, the commit written and the data durable
};

// True when appends can be queued: the host has the I/O, the test seam SetBackgroundAppends has
// not turned them off, and no write limit (the disk-full seam) is set for the current group.
bool BackgroundAppendsAvailable();

// Queues one append; false when it could not be queued (then nothing of it was done). What is
// queued goes to the host with SubmitAppends or at the latest with the next CollectAppends.
bool QueueAppend(const QueuedAppend& a);

// Hands what is queued to the host: one host call for all of it.
void SubmitAppends();

// Appends to *events what has happened since the last call, an event for each append whose bytes
// were taken or which ended (both may come in one event). If anything is in flight, it may first
// wait: until at least one thing has happened, or until every append has ended.
enum class AppendWait { None, One, All };
void CollectAppends(AppendWait wait, std::vector<AppendEvent>* events);

// How many queued appends have not ended.
size_t AppendsInFlight();

// Test seam: with false, no append is queued from now on (the callers' own path is taken).
void SetBackgroundAppends(bool on);
