// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <new>

void InitTimeZone() {
  tzset();
}

void InstallExitHandler(void (*handler)()) {
  std::atexit(handler);
}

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
    mask = static_cast<int>(umask(022));
    umask(static_cast<mode_t>(mask));
  }
  return static_cast<unsigned>(mask);
}
