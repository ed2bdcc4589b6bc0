#include "halbo/outbound.h"

#include <cstdio>

#include "halbo/config.h"
#include "platform/process.h"

namespace {

[[noreturn]] void ExitNoOutbound() {
  std::printf("\nNo outbound found in cfgs !\n\n");
  ExitProcess(251);
}

}  // namespace

const std::string& OutboundFor(uint16_t zone) {
  if (Settings.Outbound.empty()) ExitNoOutbound();
  for (const OutboundEntry& e : Settings.Outbound) {
    if (e.zone == zone) return e.path;
  }
  return Settings.Outbound.back().path;
}

uint16_t ScanPackets() {
  OutboundFor(0);
  return 0;
}
