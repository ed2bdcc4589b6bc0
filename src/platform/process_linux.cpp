// SPDX-License-Identifier: GPL-2.0-or-later
// The Linux layer's open-file limit: Linux raises the soft limit up to the hard one.
#include <sys/resource.h>

#include "platform/hostprocess.h"
#include "platform/process.h"

void RaiseOpenFileLimit() {
  ForgetOpenFileLimit();
  struct rlimit rl = {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > 65536 ? 65536 : rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}
