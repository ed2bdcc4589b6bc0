// SPDX-License-Identifier: GPL-2.0-or-later
// Running the code of a whole program under a fuzz target: in the scratch folder, as its current
// directory, with the program's fatal exits caught so that they end the input, not the process.
#pragma once

// Empties the scratch folder: files, folders and what they hold.
void ClearScratchTree();

// Runs `body` with the scratch folder as the current directory. Returns the exit code when the
// code under test called ExitProcess or ExitProcessAtOnce, else -1. An exit is left by a longjmp,
// so the frames between it and `body` must hold nothing that needs releasing; state that a target
// keeps across the call belongs in static storage. The programs' console output is discarded.
int RunCatchingExit(void (*body)());
