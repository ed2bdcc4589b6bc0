// SPDX-License-Identifier: GPL-2.0-or-later
// The scan of one flagged area: the walk over its new messages, the commit points at which their
// copies are made durable and then their write-backs applied, and the high-water mark.
#pragma once

#include "halbo/arealist.h"
#include "msgapi/msgapi.h"

// The area open at this moment, or nullptr; the exit handler closes it through AbandonScan.
extern HAREA CurrentArea;

// Opens and locks the area, forwards its new messages, moves its high-water mark, logs a summary.
void ScanArea(const AreaRec& area);

// Ends a scan that the run leaves in the middle (the process is ending): what is buffered or not
// yet synced is given up and none of its messages is marked; then the area is unlocked and
// closed. Does nothing when no area is open.
void AbandonScan();
