// SPDX-License-Identifier: GPL-2.0-or-later
// Data syncs that run while the program goes on: a file's data is made durable by the host in the
// background (its asynchronous I/O; no thread of the program's own), and the program waits only
// when it needs the result. Where the host offers no such I/O, the sync is done when it is
// waited for.
#pragma once

// Starts making the data of the open file `fd` durable (as FileSync does). The descriptor must
// stay open until WaitSync(fd) has returned. Returns false when it could not be started (then
// WaitSync does the sync itself).
bool StartSync(int fd);

// Waits for the sync of `fd` that StartSync began and returns whether it succeeded; without one
// begun, syncs `fd` now (FileSync).
bool WaitSync(int fd);
