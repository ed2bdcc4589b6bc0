// SPDX-License-Identifier: GPL-2.0-or-later
// Halbo's program run: command line, start-up, area loop, shutdown and exit codes.
#pragma once

#include "msgapi/msgapi.h"

// Program version, also printed in the generated tear line.
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 4;

// The whole run; never returns (the process ends with the run's exit code).
int HalboMain(int argc, char** argv);

// The shutdown handler: gives up an area scan left in the middle and closes its area, the
// message-base library and the log, in order.
void ExitCleanup();
