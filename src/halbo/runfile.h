// SPDX-License-Identifier: GPL-2.0-or-later
// The run's file in the packet folder, halbo.clk. A run holds it under an exclusive record lock
// from before it touches the folder or any area until it ends, so that a second run started
// meanwhile waits instead of sending the *.MSG areas again; and it keeps the packet-name clock
// from one run to the next, so that no run has to wait out the names it took.
//
// One file for both, because each needs the other: the value must be written only by the run
// that holds the lock and read only once the lock is taken, so that a run always reads what the
// run before it left; and a lock guards only a file that is never replaced (a run that renamed a
// new file over it would hold the lock of a name nobody opens any more), so the value is written
// in place, as one short record that carries its own check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr char kRunFileName[] = "halbo.clk";

// How long a run waits for another run at work on the same packet folder. A real run takes
// seconds, a minute or two at most: ten minutes is five times that, so that a slow run is waited
// for, and a third of the half hour between two runs from cron, so that runs never pile up
// behind one that hangs.
constexpr uint32_t kRunWaitMillis = 10 * 60 * 1000;
// How often the waiting run tries the lock again: a run that ends is followed within a moment.
constexpr uint32_t kRunPollMillis = 200;
// The exit code of a run that gave up waiting.
constexpr int kExitRunInUse = 252;

// The record: "HALBO CLOCK ", the value in 16 upper-case hexadecimal digits, a blank, the
// CRC-32C of the 28 bytes before the blank in 8 upper-case hexadecimal digits, and a newline.
constexpr size_t kKeptRecordSize = 38;

// The largest value a record may hold: sixteen times a time a hundred million years ahead. A
// record beyond it was made by hand, and counting on from it could wrap the counter.
constexpr uint64_t kKeptClockMax = uint64_t{1} << 56;

enum class KeptState {
  Missing,  // no value there: no file, or an empty one (a run that took no name leaves it so)
  Damaged,  // a file of another size, a record whose check fails, a value above kKeptClockMax
  Valid,
};

struct KeptClock {
  KeptState state = KeptState::Missing;
  uint64_t value = 0;  // Valid: the counter value that the next packet name takes
};

// The record of `value`.
std::string EncodeKeptClock(uint64_t value);

// What a run file of `fileSize` bytes holds, from its first bytes `bytes` (a file of any size but
// the record's is Damaged without being read).
KeptClock DecodeKeptClock(std::string_view bytes, uint64_t fileSize);

// Takes the lock of the packet folder's run file, which is created when it is missing, and keeps
// it until the process ends. While another run holds it, one line says so (console and log) and
// the lock is tried again every kRunPollMillis, through the clock seam; past kRunWaitMillis a
// second line says that this run gives up, and the process ends with kExitRunInUse, having
// touched no packet, journal or area. Where the file cannot be opened or locked (a directory or
// a device in its place, a folder that is missing), a line says so and the run goes on without
// it, as earlier versions did.
void TakeRunLock();

// The value kept in the run file, read once the lock is taken. Missing when the run holds no
// file. A damaged record is reported (console and log).
KeptClock ReadKeptClock();

// Writes `value` into the run file in place and syncs it. False when the run holds no file or the
// write or the sync failed.
bool WriteKeptClock(uint64_t value);

// The run file's path, as messages name it ("" before TakeRunLock, or where there is none).
const std::string& RunFilePath();

// Lets the run file go (for tests that run the program's steps in their own process).
void ReleaseRunFile();
