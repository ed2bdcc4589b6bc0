// Halbo's program run: command line, start-up, area loop, shutdown and exit codes.
#pragma once

#include "msgapi/msgapi.h"

// Program version, also printed in the generated tear line.
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 4;

// The area open at this moment, or nullptr; ExitCleanup closes it.
extern HAREA CurrentArea;

// The whole run; never returns (the process ends with the run's exit code).
int HalboMain(int argc, char** argv);

// The shutdown handler: closes an open area, the message-base library and the log, in order.
void ExitCleanup();
