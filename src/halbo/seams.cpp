// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/seams.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msgapi/msgapi.h"
#include "platform/asyncio.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/syscount.h"

namespace {

// Zero or an empty string means that the seam is not set. The two lock values start at -1 instead,
// because 0 ms is a setting of its own there.
uint32_t g_batchBound = 0;
uint64_t g_batchBytes = 0;
std::string g_crashPoint;
std::string g_countsFile;
long g_crashAt = 0;
long g_passes = 0;
std::string g_pausePoint;
long g_pauseAt = 0;
uint32_t g_pauseMillis = 0;
long g_pausePasses = 0;
int64_t g_lockLoan = -1;
int64_t g_lockGap = -1;
uint64_t g_journalRenew = 0;

// Takes text only if the number runs to its very end: "12x" gives false, though 12 is already in
// *value, so callers use *value only after true.
bool Number(const char* text, unsigned long long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0';
}

// Asking is itself the count: each call with the named point adds one pass, and other points leave
// the counter alone. With k = 3 the calls give false, false, true, then false again.
bool ThisPass(const char* point) {
  if (g_crashPoint.empty() || g_crashPoint != point) return false;
  return ++g_passes == g_crashAt;
}

}  // namespace

void ReadTestSeams() {
  unsigned long long n = 0;
  if (Number(std::getenv("HALBO_TEST_BATCH"), &n)) g_batchBound = static_cast<uint32_t>(n);
  if (Number(std::getenv("HALBO_TEST_BATCH_BYTES"), &n)) g_batchBytes = n;
  if (Number(std::getenv("HALBO_TEST_PACKET_SPACE"), &n)) SetWriteLimit(SysGroup::Packets, n);
  const char* rings = std::getenv("HALBO_TEST_NO_RINGS");
  if (rings != nullptr && std::strcmp(rings, "1") == 0) SetHostRings(false);
  const char* counts = std::getenv("HALBO_TEST_SYSCALLS");
  if (counts != nullptr) g_countsFile = counts;
  const char* loan = std::getenv("HALBO_TEST_LOCK_LOAN");
  if (loan != nullptr) {
    std::string text = loan;
    size_t colon = text.find(':');
    unsigned long long gap = 0;
    // Both parts must parse before either is stored. "500" sets loan and gap to 500, "500:20" sets
    // them apart, and "500:" changes nothing.
    if (Number(text.substr(0, colon).c_str(), &n) &&
        (colon == std::string::npos || Number(text.c_str() + colon + 1, &gap))) {
      g_lockLoan = static_cast<int64_t>(n);
      g_lockGap = colon == std::string::npos ? g_lockLoan : static_cast<int64_t>(gap);
    }
  }
  if (Number(std::getenv("HALBO_TEST_JOURNAL_RENEW"), &n)) g_journalRenew = n;
  const char* crash = std::getenv("HALBO_TEST_CRASH");
  if (crash != nullptr) {
    const char* colon = std::strchr(crash, ':');
    // A count of 0 is refused, since the first pass is already compared as 1.
    if (colon != nullptr && Number(colon + 1, &n) && n > 0) {
      g_crashPoint.assign(crash, static_cast<size_t>(colon - crash));
      g_crashAt = static_cast<long>(n);
    }
  }
  const char* pause = std::getenv("HALBO_TEST_PAUSE");
  if (pause != nullptr) {
    std::string text = pause;
    // Without a colon, colon + 1 wraps round to 0, so the searches stay in range and the test
    // below rejects the text. For "synced:2:500" colon is 6 and second is 8, so count is the one
    // character "2".
    size_t colon = text.find(':'), second = text.find(':', colon + 1);
    std::string count = text.substr(colon + 1, second == std::string::npos ? second : second - colon - 1);
    unsigned long long millis = 0;
    if (colon != std::string::npos && Number(count.c_str(), &n) && n > 0 &&
        (second == std::string::npos || Number(text.c_str() + second + 1, &millis))) {
      g_pausePoint = text.substr(0, colon);
      g_pauseAt = static_cast<long>(n);
      g_pauseMillis = static_cast<uint32_t>(millis);
    }
  }
  // The largest value stands for no limit, so that 0 can mean a journal with no room at all.
  uint64_t journalSpace = UINT64_MAX;
  if (Number(std::getenv("HALBO_TEST_JOURNAL_SPACE"), &n)) journalSpace = n;
  if (!g_crashPoint.empty() || !g_pausePoint.empty() || journalSpace != UINT64_MAX) {
    // The steps of a commit happen inside the message-base layer too.
    MsgTestHooks hooks;
    hooks.journalSpace = journalSpace;
    hooks.point = CrashPoint;
    // The hooks use the same pass counter as CrashPoint, so k counts passes in both layers
    // together.
    hooks.tear = ThisPass;
    hooks.die = [] { CrashNow(); };
    hooks.oneByOne = g_crashPoint == "inplace";
    MsgSetTestHooks(hooks);
  }
}

int64_t LockLoanMillis(int64_t normal) {
  return g_lockLoan >= 0 ? g_lockLoan : normal;
}

int64_t LockGapMillis(int64_t normal) {
  return g_lockGap >= 0 ? g_lockGap : normal;
}

uint64_t JournalRenewBytes(uint64_t normal) {
  return g_journalRenew != 0 ? g_journalRenew : normal;
}

uint32_t BatchMessageBound() {
  return g_batchBound;
}

uint64_t BatchByteBound() {
  return g_batchBytes;
}

void WriteSysCallCounts() {
  // A file that can't be opened is passed over silently; otherwise old contents are replaced, and
  // kinds with a count of 0 get their line too.
  if (g_countsFile.empty()) return;
  std::FILE* f = std::fopen(g_countsFile.c_str(), "w");
  if (f == nullptr) return;
  for (SysGroup group : {SysGroup::Packets, SysGroup::Base}) {
    const SysCounts& c = SysCallCounts(group);
    for (size_t k = 0; k < kSysKinds; ++k) {
      std::fprintf(f, "%s %s %llu\n", group == SysGroup::Packets ? "packets" : "base",
                   SysKindName(static_cast<SysKind>(k)),
                   static_cast<unsigned long long>(c.byKind[k]));
    }
  }
  std::fclose(f);
}

void CrashPoint(const char* point) {
  // The crash comes first: if both seams fall on the same pass, the process dies without stopping.
  if (ThisPass(point)) CrashNow();
  // Stopped, as a debugger stops it, so that a test can act on the files meanwhile and then let
  // it go on.
  if (!g_pausePoint.empty() && g_pausePoint == point && ++g_pausePasses == g_pauseAt) {
    std::raise(SIGSTOP);
    // The time the stop took, on a clock of the test's own.
    if (g_pauseMillis > 0) SleepMillis(g_pauseMillis);
  }
}

bool TearThisWrite() {
  return ThisPass("torn");
}

void CrashNow() {
  std::raise(SIGKILL);
  // SIGKILL can't be caught, so no handler or exit code runs. This call keeps the noreturn promise
  // should raise come back; 137 is 128 + 9, a shell's status for that signal.
  ExitProcessAtOnce(137);
}
