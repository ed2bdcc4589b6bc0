// SPDX-License-Identifier: GPL-2.0-or-later
// Packet names from the clock: a counter kept at or above sixteen times the time in seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halbo/runfile.h"

// The counter behind the names: 0 at start, raised by the first name to the clock value or to
// the run's start (PktNameStart), whichever is larger, then only counting up. It is kept without
// wrapping, and a name is its low 32 bits, so a name is never handed out twice in a run, also
// where sixteen times the seconds passes a multiple of 2^32.
extern uint64_t PktNameClock;

// The least value of the counter in this run, from StartNameClock (0: the clock alone).
extern uint64_t PktNameStart;

// How far ahead of the clock and the kept value a waiting packet's name may lie and still count
// for the start: a day of names. No run takes so many names beyond the clock; a name further
// ahead is one from before the last wrap of the low 32 bits, or no name of this clock at all.
constexpr uint64_t kNameWindow = 16ull * 86400;

// Where a run's counter starts, and what decided it.
struct NameClockStart {
  enum class From { Clock, Kept, Packet };
  uint64_t value = 0;
  From from = From::Clock;
  uint32_t name = 0;  // From::Packet: the waiting packet's name that the start lies above
};

// The start rule: the largest of `clockValue` (sixteen times the time), the kept value where it
// is valid, and one above every name in `names` (the waiting packets') that lies less than
// kNameWindow ahead of the larger of the first two, a name being the low 32 bits of a counter
// value. Names behind it count for nothing: they are the counter's past.
NameClockStart ChooseNameClockStart(uint64_t clockValue, const KeptClock& kept,
                                    const std::vector<uint32_t>& names);

// Sets PktNameStart by the start rule from the clock, `kept` and `names`. A start more than the
// 32 seconds that the end-of-run wait allowed ahead of the clock is said once (console and log),
// and used.
void StartNameClock(const KeptClock& kept, const std::vector<uint32_t>& names);

// Keeps the counter in the run file when names were taken since it was last kept, so that the
// next run goes on above them. True when every name taken so far is kept (or none was taken).
bool KeepNameClock();

// The end of a run: the counter kept, or where it cannot be, the wait for the clock as earlier
// versions made it (WaitForNameClock).
void FinishNameClock();

// Back to the state of a run's start (for tests that run several in one process).
void ResetNameClock();

// Sixteen times the clock's seconds (0 for a clock before 1970).
uint64_t NameClockValue();

// The next packet name: the low 32 bits of PktNameClock as eight upper-case hexadecimal digits.
// Uses up the number.
std::string NextPacketName();

// Waits, when needed, until the clock has passed the packet names handed out in this run; gives
// up with "Should wait %lu secs !?\n" when that would take more than 32 seconds.
void WaitForNameClock();
