// SPDX-License-Identifier: GPL-2.0-or-later
// Test seams of Halbo, set from the environment at start-up so that end-to-end tests can run
// the real program in conditions that are hard to make otherwise:
//   HALBO_TEST_BATCH=<n>          a commit point after every n messages, each settled at once
//                                 (1: every copy is on disk and its message marked before the
//                                 next message is read)
//   HALBO_TEST_BATCH_BYTES=<n>    a commit point whenever n bytes of copies are buffered (in
//                                 place of the 8 MiB of a real run)
//   HALBO_TEST_PACKET_SPACE=<n>   the disk is full after n bytes written to packets
//   HALBO_TEST_CRASH=<point>:<k>  the process is killed (SIGKILL) the k-th time it passes
//                                 `point`: "written" (packets written, not synced), "synced"
//                                 (packets synced, messages not marked), "marked" (a batch's
//                                 messages marked), "torn" (in the middle of a packet write),
//                                 "walked" (an area's walk over, the next not yet opened);
//                                 in a *.MSG area also "journal" (in the middle of a journal
//                                 write), "journaled" (journal synced, nothing written in
//                                 place), "inplace" (after each in-place write), "rewritten"
//                                 (a batch written in place, not yet synced), "areasynced" (the
//                                 rewrites synced, the journal not yet removed)
//                                 with Squish bases also "sqwrite" (after each write to a
//                                 base), and "walking" (a message of a walk read, the area
//                                 locked), "lent" (a walk's lock let go before a commit point),
//                                 "marking" (right before a Squish area's last mark is stored),
//                                 "waiting" (before each wait for a packet another program holds)
//   HALBO_TEST_PAUSE=<point>:<k>[:<ms>]  the process stops itself (SIGSTOP) the k-th time it
//                                 passes `point` (any of the crash points), so that a test can
//                                 change files meanwhile and then let it go on (SIGCONT); with
//                                 <ms>, its clock has moved on by that much when it goes on
//   HALBO_TEST_LOCK_LOAN=<ms>[:<gap>]  an area's lock is let go after this many milliseconds
//                                 (in place of 2 s), and the walk reads on without it for <gap>
//                                 milliseconds (in place of 1.1 s; without <gap>, as long as
//                                 the loan)
//   HALBO_TEST_JOURNAL_SPACE=<n>  the run's journal has room for n bytes, then its writes fail
//                                 as on a full disk
//   HALBO_TEST_JOURNAL_RENEW=<n>  the run's journal is made durable and begun anew once it holds
//                                 n bytes (in place of 32 MiB)
//   HALBO_TEST_NO_RINGS=1         the host's asynchronous I/O is not used, as on a host that
//                                 refuses it: every write and sync is the program's own
//   HALBO_TEST_SYSCALLS=<file>    at the end of the run, the host calls it made are written to
//                                 <file>, a line "<side> <kind> <count>" each (side: packets or
//                                 base), for checks of what a run costs
// The clock seam HALBO_TEST_CLOCK lives in the platform layer.
#pragma once

#include <cstdint>

// Reads the seams from the environment.
void ReadTestSeams();

// The number of messages after which a commit point comes (0: no such bound).
uint32_t BatchMessageBound();

// The bytes of buffered copies at which a commit point comes (0: the program's own bound).
uint64_t BatchByteBound();

// Ends the process at once with SIGKILL when the crash seam names `point` and this is its k-th
// pass; stops it when the pause seam does.
void CrashPoint(const char* point);

// How long an area's lock is held, and how long a walk then leaves its area free: `normal`,
// unless a test seam says otherwise.
int64_t LockLoanMillis(int64_t normal);
int64_t LockGapMillis(int64_t normal);

// When the run's journal begins anew: `normal`, unless a test seam says otherwise.
uint64_t JournalRenewBytes(uint64_t normal);

// Writes the host-call counts to the file that HALBO_TEST_SYSCALLS names, if it names one.
void WriteSysCallCounts();

// True when the crash seam names "torn" and this is its k-th pass: the caller writes part of
// what it meant to and then calls CrashNow().
bool TearThisWrite();
[[noreturn]] void CrashNow();
