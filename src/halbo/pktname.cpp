#include "halbo/pktname.h"

#include <cstdio>

#include "common/report.h"
#include "platform/clock.h"

uint32_t PktNameClock = 0;

namespace {

constexpr uint32_t kMaxWaitSecs = 32;

}  // namespace

uint32_t NameClockValue() { return static_cast<uint32_t>(NowSeconds()) << 4; }

std::string NextPacketName() {
  uint32_t now = NameClockValue();
  if (now > PktNameClock) PktNameClock = now;
  char name[9];
  std::snprintf(name, sizeof name, "%08lX", static_cast<unsigned long>(PktNameClock));
  ++PktNameClock;
  return std::string(name, 8);
}

void WaitForNameClock() {
  uint32_t now = NameClockValue();
  while (!(now > PktNameClock)) {
    uint32_t secs = (PktNameClock - now) / 16 + 1;
    if (secs > kMaxWaitSecs) {
      ConsoleAndLog("Should wait %lu secs !?\n", static_cast<unsigned long>(secs));
      return;
    }
    ConsoleAndLog("\nWaiting %lu secs.\n", static_cast<unsigned long>(secs));
    SleepMillis(secs * 1000);
    now = NameClockValue();
  }
}
