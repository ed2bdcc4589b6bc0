// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/pktname.h"

#include <cstdio>

#include "common/report.h"
#include "platform/clock.h"

uint64_t PktNameClock = 0;

namespace {

constexpr uint64_t kMaxWaitSecs = 32;

}  // namespace

uint64_t NameClockValue() {
  int64_t seconds = NowSeconds();
  return seconds > 0 ? static_cast<uint64_t>(seconds) * 16 : 0;
}

std::string NextPacketName() {
  uint64_t now = NameClockValue();
  if (now > PktNameClock) PktNameClock = now;
  char name[9];
  std::snprintf(name, sizeof name, "%08lX", static_cast<unsigned long>(PktNameClock & 0xFFFFFFFFu));
  ++PktNameClock;
  return std::string(name, 8);
}

void WaitForNameClock() {
  uint64_t now = NameClockValue();
  while (!(now > PktNameClock)) {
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
