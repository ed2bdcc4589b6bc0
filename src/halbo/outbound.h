// The packet directory and the table of packets known in this run.
#pragma once

#include <cstdint>
#include <string>

// The outbound path for a zone. With no outbound configured the process ends:
// "\nNo outbound found in cfgs !\n\n", exit code 251.
const std::string& OutboundFor(uint16_t zone);

// Learns the packets already waiting in the packet directory. Returns their number.
uint16_t ScanPackets();
