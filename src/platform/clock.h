// SPDX-License-Identifier: GPL-2.0-or-later
// The clock and sleep seam: all time that the programs read or wait for passes here, so tests
// can run them on a clock of their own.
#pragma once

#include <cstdint>
#include <ctime>

// Seconds since 1970-01-01 00:00 UTC.
int64_t NowSeconds();

// Waits the given number of milliseconds.
void SleepMillis(uint32_t millis);

// Milliseconds on a clock that only moves forward (not the time of day), to measure how long
// something takes. The fake clock's milliseconds when it is in use.
int64_t NowMillis();

// Local calendar time of `t` (after InitTimeZone). Returns false if it cannot be converted.
bool LocalTime(int64_t t, std::tm* out);

// Replaces the clock: `now` and `sleep` are used instead of the system's; nullptr restores it.
using NowFn = int64_t (*)();
using SleepFn = void (*)(uint32_t millis);
void SetClockSeam(NowFn now, SleepFn sleep);

// A clock that starts at `start` and moves only when the program sleeps. Started by tests, and
// by the programs themselves when the environment variable HALBO_TEST_CLOCK holds a start time
// in seconds (read at the first use of the clock).
void UseFakeClock(int64_t start);
