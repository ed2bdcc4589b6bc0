// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "fuzz_util.h"
#include "platform/process.h"

namespace {

// Runs a target's body in the scratch folder and turns a process exit into a return value: the
// exit hook stores the code, then jumps back to the setjmp. Jump buffer and code are shared
// statics, so runs must not nest.
std::jmp_buf g_exitJump;
int g_exitCode = 0;

[[noreturn]] void CatchExit(int code) {
  g_exitCode = code;
  std::longjmp(g_exitJump, 1);
}

// The folder the target was started in: libFuzzer writes its corpus and artifacts relative to it.
int StartFolder() {
  static const int fd = [] {
    int f = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (f < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
    close(null);
    return f;
  }();
  return fd;
}

}  // namespace

void ClearScratchTree() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchDir(), ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    if (ec) std::abort();
  }
  if (ec) std::abort();
}

int RunCatchingExit(void (*body)()) {
  // Taken before the chdir: the first call opens the current directory, which would otherwise be
  // the scratch folder.
  const int start = StartFolder();
  if (chdir(ScratchDir().c_str()) != 0) std::abort();
  // Stays -1 when the body returns normally.
  int code = -1;
  SetExitHook(CatchExit);
  if (setjmp(g_exitJump) == 0) {
    body();
  } else {
    code = g_exitCode;
  }
  SetExitHook(nullptr);
  std::fflush(stdout);
  if (fchdir(start) != 0) std::abort();
  return code;
}
