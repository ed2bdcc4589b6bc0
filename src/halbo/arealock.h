// SPDX-License-Identifier: GPL-2.0-or-later
// An area's lock as Halbo holds it beside a tosser at work: a short loan, never a place to wait.
// A Squish area is locked from its walk until its last batch settles, for at most a loan; then
// it is let go and the walk reads on without it for a while, so that a tosser that tries the lock
// once a second gets it meanwhile; then it is taken again and the base read again (the message-
// base layer checks its header and its files, and opens a replaced base again). Every lock held
// is let go before the program waits for another one. A *.MSG area has no lock.
#pragma once

#include <cstdint>

#include "msgapi/msgapi.h"

struct AreaLock {
  HAREA handle = nullptr;
  bool squish = false;
  bool locked = false;
  int64_t lockedAt = 0;
  int64_t unlockedAt = 0;
  // Until then the walk reads on without the lock (a read takes none), and what would need the
  // lock waits for it to be taken again.
  int64_t freeUntil = 0;
  // The lock has been let go since the walk last read the base: it may have changed meanwhile,
  // so the walk finds its place again by UMSGID.
  bool reposition = false;
};

// Takes the lock (nothing to do for *.MSG or when it is held). Where another program holds it,
// every lock held is let go first (that program may be waiting for one of them), and then it is
// waited for as MsgLock waits. False (msgapierr set) when it cannot be had.
bool TakeAreaLock(AreaLock* lock);
// Lets the lock go, if it is held. False (msgapierr set) when the changes that waited for it
// could not be written: the lock is gone all the same.
bool LetGoAreaLock(AreaLock* lock);
// Lets every lock held go: before a wait for another program (a failure is reported).
void LendAreaLocks();
// True when the lock held longest has been held for a loan: the areas are to be committed and
// let go.
bool AreaLoanOver(int64_t loanMillis);
// The walk of this area lets it go at the end of a loan and reads on without it for `gapMillis`.
void StartAreaGap(AreaLock* lock, int64_t gapMillis);
// True while the walk reads on without the lock after a loan.
bool InAreaGap(const AreaLock& lock);
