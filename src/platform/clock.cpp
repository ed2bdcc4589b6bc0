// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/clock.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

// Answers time queries and sleeps through two replaceable function pointers, using the system's
// clock where a pointer is null. NowSeconds, SleepMillis and NowMillis first let the environment
// pick the fake clock, a check made once. From then on a fake sleep advances the same millisecond
// counter that the fake readings are taken from.
NowFn g_now = nullptr;
SleepFn g_sleep = nullptr;
bool g_envChecked = false;
int64_t g_fakeMillis = 0;

int64_t FakeNow() {
  return g_fakeMillis / 1000;
}
void FakeSleep(uint32_t millis) {
  g_fakeMillis += millis;
}

void CheckEnvironment() {
  if (g_envChecked) return;
  g_envChecked = true;
  const char* start = std::getenv("HALBO_TEST_CLOCK");
  if (start != nullptr && *start != '\0') {
    char* end = nullptr;
    long long value = std::strtoll(start, &end, 10);
    if (end != nullptr && *end == '\0') UseFakeClock(value);
  }
}

}  // namespace

int64_t NowSeconds() {
  CheckEnvironment();
  if (g_now != nullptr) return g_now();
  return static_cast<int64_t>(std::time(nullptr));
}

void SleepMillis(uint32_t millis) {
  CheckEnvironment();
  if (g_sleep != nullptr) {
    g_sleep(millis);
    return;
  }
  struct timespec ts;
  ts.tv_sec = millis / 1000;
  ts.tv_nsec = static_cast<long>(millis % 1000) * 1000000L;
  // An interrupted nanosleep leaves the unslept time in ts, so the retry waits only for the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int64_t NowMillis() {
  CheckEnvironment();
  if (g_now == FakeNow) return g_fakeMillis;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool LocalTime(int64_t t, std::tm* out) {
  std::time_t tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

void SetClockSeam(NowFn now, SleepFn sleep) {
  // Setting a clock counts as the environment check, so a later first use cannot replace it.
  g_envChecked = true;
  g_now = now;
  g_sleep = sleep;
}

void UseFakeClock(int64_t start) {
  g_fakeMillis = start * 1000;
  SetClockSeam(FakeNow, FakeSleep);
}
