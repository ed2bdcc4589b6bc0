// Packet names from the clock: a 32-bit counter kept at or above sixteen times the time.
#pragma once

#include <cstdint>
#include <string>

// The counter behind the names; 0 at start, raised to the clock by the first name, then only
// counting up (modulo 2^32).
extern uint32_t PktNameClock;

// Sixteen times the clock's seconds, modulo 2^32.
uint32_t NameClockValue();

// The next packet name: PktNameClock as eight upper-case hexadecimal digits. Uses up the number.
std::string NextPacketName();

// Waits, when needed, until the clock has passed the packet names handed out in this run; gives
// up with "Should wait %lu secs !?\n" when that would take more than 32 seconds.
void WaitForNameClock();
