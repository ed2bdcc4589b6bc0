// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/process.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>

#include "platform/hostprocess.h"

// Passes process-wide settings to the C library and the host, and keeps an exit hook, the umask
// and the open-file limit between calls. Both exits try the hook first. A stored limit of 0 means
// unknown, so the next OpenFileLimit asks the host.
void InitTimeZone() {
  tzset();
}

void InstallExitHandler(void (*handler)()) {
  std::atexit(handler);
}

// operator new calls the handler again and again until memory is found, so one that returned
// without freeing any would loop forever.
void InstallOutOfMemoryHandler(void (*handler)()) {
  std::set_new_handler(handler);
}

namespace {
void (*g_exitHook)(int) = nullptr;
}  // namespace

void SetExitHook(void (*hook)(int code)) {
  g_exitHook = hook;
}

void ExitProcess(int code) {
  if (g_exitHook != nullptr) g_exitHook(code);
  std::exit(code);
}

void ExitProcessAtOnce(int code) {
  if (g_exitHook != nullptr) g_exitHook(code);
  _exit(code);
}

void IgnoreFileSizeSignal() {
  std::signal(SIGXFSZ, SIG_IGN);
}

unsigned CurrentUmask() {
  static int mask = -1;
  if (mask < 0) {
    // umask can only be read by setting it, so 022 holds briefly until the next line restores the
    // old mask.
    mask = static_cast<int>(umask(022));
    umask(static_cast<mode_t>(mask));
  }
  return static_cast<unsigned>(mask);
}

namespace {

// The limit as last asked or set here: a run that opens thousands of areas asks the host once.
unsigned g_openFileLimit = 0;

}  // namespace

void ForgetOpenFileLimit() {
  g_openFileLimit = 0;
}

unsigned OpenFileLimit() {
  if (g_openFileLimit != 0) return g_openFileLimit;
  struct rlimit rl = {};
  // The fallback 1024 is not stored, so a later call asks again.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  // Capped at 1048576, so an unlimited host value still fits in unsigned.
  g_openFileLimit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1u << 20
                        ? 1u << 20
                        : static_cast<unsigned>(rl.rlim_cur);
  return g_openFileLimit;
}

bool SetOpenFileLimit(unsigned soft) {
  ForgetOpenFileLimit();
  struct rlimit rl = {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // The hard limit stays as read; a soft value above it makes setrlimit fail.
  rl.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}
