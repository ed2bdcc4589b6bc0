// SPDX-License-Identifier: GPL-2.0-or-later
// The host's asynchronous I/O as a whole (the background syncs, writes and appends), for the
// callers that must be able to do without it.
#pragma once

// Seam for tests and the benchmark: with false, the host's asynchronous I/O is not set up from
// now on, as on a host that refuses it (a container's default filter refuses io_uring), so the
// program's own writes and syncs are taken. A host without such I/O always takes them.
void SetHostRings(bool on);
