// SPDX-License-Identifier: GPL-2.0-or-later
// The POSIX layer's open-file limit. A hard limit of RLIM_INFINITY does not mean that any soft
// limit is allowed: macOS refuses one above OPEN_MAX or kern.maxfilesperproc (and FreeBSD caps it
// at kern.maxfilesperproc), so the limit asked for is the least of these.
#include <sys/resource.h>
#include <sys/types.h>

#include <climits>

#if defined(__APPLE__) || defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

#include "platform/hostprocess.h"
#include "platform/process.h"

namespace {

// The most files a process may hold open, as far as the host tells it apart from the hard limit.
rlim_t HostFileCap(rlim_t cap) {
#ifdef OPEN_MAX
  if (cap > static_cast<rlim_t>(OPEN_MAX)) cap = static_cast<rlim_t>(OPEN_MAX);
#endif
#if defined(__APPLE__) || defined(__FreeBSD__)
  int perProcess = 0;
  size_t size = sizeof perProcess;
  if (sysctlbyname("kern.maxfilesperproc", &perProcess, &size, nullptr, 0) == 0 && perProcess > 0 &&
      cap > static_cast<rlim_t>(perProcess)) {
    cap = static_cast<rlim_t>(perProcess);
  }
#endif
  return cap;
}

}  // namespace

void RaiseOpenFileLimit() {
  ForgetOpenFileLimit();
  struct rlimit rl = {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 65536 ? 65536 : rl.rlim_max;
  want = HostFileCap(want);
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return;
  // Should the host still refuse, a half as high each time, down to what it already gives.
  for (rlim_t ask = want; ask > rl.rlim_cur; ask = rl.rlim_cur + (ask - rl.rlim_cur) / 2) {
    struct rlimit raised = rl;
    raised.rlim_cur = ask;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
}
