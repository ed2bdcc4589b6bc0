// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/frame.h"

// Runs the shared tool frame as Torvane and returns its exit code.
int main(int argc, char** argv) { return RunTool(ToolKind::Torvane, argc, argv); }
