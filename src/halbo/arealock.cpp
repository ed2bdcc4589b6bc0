// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/arealock.h"

#include <algorithm>
#include <vector>

#include "halbo/msgapi_report.h"
#include "halbo/seams.h"
#include "platform/clock.h"

namespace {

std::vector<AreaLock*> g_held;  // the locks held now, in the order they were taken

}  // namespace

bool TakeAreaLock(AreaLock* lock) {
  if (lock->locked || !lock->squish) return true;
  if (MsgTryLock(lock->handle) != 0) {
    LendAreaLocks();
    CrashPoint("waiting");
    if (MsgLock(lock->handle) != 0) return false;
  }
  lock->locked = true;
  lock->lockedAt = NowMillis();
  g_held.push_back(lock);
  return true;
}

bool LetGoAreaLock(AreaLock* lock) {
  if (!lock->locked) return true;
  bool ok = MsgUnlock(lock->handle) == 0;
  lock->locked = false;
  lock->unlockedAt = NowMillis();
  lock->reposition = true;
  g_held.erase(std::find(g_held.begin(), g_held.end(), lock));
  return ok;
}

void LendAreaLocks() {
  std::vector<AreaLock*> held = g_held;
  for (AreaLock* lock : held) {
    if (!LetGoAreaLock(lock)) ReportMsgApiError();
  }
}

bool AreaLoanOver(int64_t loanMillis) {
  // The locks are held in the order they were taken, so the first was held longest: asked at
  // every message, this looks at no other.
  return !g_held.empty() && NowMillis() - g_held.front()->lockedAt >= loanMillis;
}

void StartAreaGap(AreaLock* lock, int64_t gapMillis) {
  LetGoAreaLock(lock);
  lock->freeUntil = NowMillis() + gapMillis;
}

bool InAreaGap(const AreaLock& lock) {
  return lock.squish && !lock.locked && NowMillis() < lock.freeUntil;
}
