// SPDX-License-Identifier: GPL-2.0-or-later
// Packet names from the clock: a counter kept at or above sixteen times the time in seconds.
#pragma once

#include <cstdint>
#include <string>

// The counter behind the names: 0 at start, raised to the clock value by the first name, then
// only counting up. It is kept without wrapping, and a name is its low 32 bits, so a name is
// never handed out twice in a run, also where sixteen times the seconds passes a multiple of
// 2^32.
extern uint64_t PktNameClock;

// Sixteen times the clock's seconds (0 for a clock before 1970).
uint64_t NameClockValue();

// The next packet name: the low 32 bits of PktNameClock as eight upper-case hexadecimal digits.
// Uses up the number.
std::string NextPacketName();

// Waits, when needed, until the clock has passed the packet names handed out in this run; gives
// up with "Should wait %lu secs !?\n" when that would take more than 32 seconds.
void WaitForNameClock();
