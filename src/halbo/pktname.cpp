// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/pktname.h"

#include <cstdio>

#include "common/report.h"
#include "platform/clock.h"

uint64_t PktNameClock = 0;
uint64_t PktNameStart = 0;

namespace {

// In counter steps this is 32 * 16 = 512. It limits the wait in WaitForNameClock and sets when
// StartNameClock reports a start.
constexpr uint64_t kMaxWaitSecs = 32;

// The counter value that the run file holds from this run (0: none yet).
uint64_t g_kept = 0;

}  // namespace

uint64_t NameClockValue() {
  int64_t seconds = NowSeconds();
  return seconds > 0 ? static_cast<uint64_t>(seconds) * 16 : 0;
}

std::string NextPacketName() {
  uint64_t now = NameClockValue();
  if (now < PktNameStart) now = PktNameStart;
  // The counter only moves up, so a clock set back cannot repeat a name. At second 1000 the clock
  // value is 16000, and two calls give 00003E80 and 00003E81.
  if (now > PktNameClock) PktNameClock = now;
  char name[9];
  std::snprintf(name, sizeof name, "%08lX", static_cast<unsigned long>(PktNameClock & 0xFFFFFFFFu));
  // The counter now holds the first unused value, which is what KeepNameClock writes for the next
  // run.
  ++PktNameClock;
  return std::string(name, 8);
}

void WaitForNameClock() {
  uint64_t now = NameClockValue();
  while (!(now > PktNameClock)) {
    // The added second takes the clock past the counter, not just up to it: 40 steps behind gives
    // 40 / 16 + 1 = 3 seconds, or 48 steps.
    uint64_t secs = (PktNameClock - now) / 16 + 1;
    if (secs > kMaxWaitSecs) {
      ConsoleAndLog("Should wait %lu secs !?\n", static_cast<unsigned long>(secs));
      return;
    }
    ConsoleAndLog("\nWaiting %lu secs.\n", static_cast<unsigned long>(secs));
    SleepMillis(static_cast<uint32_t>(secs * 1000));
    now = NameClockValue();
  }
}

NameClockStart ChooseNameClockStart(uint64_t clockValue, const KeptClock& kept,
                                    const std::vector<uint32_t>& names) {
  NameClockStart start;
  start.value = clockValue;
  if (kept.state == KeptState::Valid && kept.value > start.value) {
    start.value = kept.value;
    start.from = NameClockStart::From::Kept;
  }
  // Distances are measured from this fixed base, not from the rising start, so the order of
  // `names` does not change the result.
  const uint64_t base = start.value;
  for (uint32_t name : names) {
    // How far the name lies ahead of the base, modulo 2^32: across a wrap of the low 32 bits too.
    uint32_t ahead = name - static_cast<uint32_t>(base);
    // With a base ending in FFFFFFF0, name 00000005 is 21 ahead and counts. A name one below the
    // base is 2^32 - 1 ahead and is skipped.
    if (ahead >= kNameWindow) continue;
    uint64_t above = base + ahead + 1;
    if (above > start.value) {
      start.value = above;
      start.from = NameClockStart::From::Packet;
      start.name = name;
    }
  }
  return start;
}

void StartNameClock(const KeptClock& kept, const std::vector<uint32_t>& names) {
  uint64_t now = NameClockValue();
  NameClockStart start = ChooseNameClockStart(now, kept, names);
  PktNameStart = start.value;
  if (start.value <= now + kMaxWaitSecs * 16) return;
  // Rounds up to whole seconds: 513 steps ahead are reported as 33.
  unsigned long secs = static_cast<unsigned long>((start.value - now + 15) / 16);
  if (start.from == NameClockStart::From::Kept) {
    ConsoleAndLog("Packet names go on from the value kept in %s, %lu secs ahead of the clock\n",
                  RunFilePath().c_str(), secs);
  } else {
    ConsoleAndLog("Packet names go on above the waiting packet %08lX, %lu secs ahead of the clock\n",
                  static_cast<unsigned long>(start.name), secs);
  }
}

bool KeepNameClock() {
  if (PktNameClock == 0 || PktNameClock <= g_kept) return true;
  if (!WriteKeptClock(PktNameClock)) return false;
  // Set only after a successful write, so a failed one is tried again at the next call.
  g_kept = PktNameClock;
  return true;
}

void FinishNameClock() {
  if (!KeepNameClock()) WaitForNameClock();
}

void ResetNameClock() {
  PktNameClock = 0;
  PktNameStart = 0;
  // Left at its old value, this would make KeepNameClock take a lower counter in the next run as
  // already kept.
  g_kept = 0;
}
