// SPDX-License-Identifier: GPL-2.0-or-later
// The scans of the flagged areas: the walk over each area's new messages, the commit points at
// which the copies of as many areas as a batch holds are made durable and then their
// write-backs and marks applied, and each area's high-water mark.
#pragma once

#include "halbo/arealist.h"
#include "msgapi/msgapi.h"

// The area being walked at this moment, or nullptr. Areas whose walk is over stay open and
// locked until their batch settles; AbandonScan closes them all.
extern HAREA CurrentArea;

// Before the first area: the run's journal of *.MSG rewrites is taken up in the packet folder,
// and what an interrupted run left in it completed first (console and log say what).
void BeginScans();

// Opens and locks the area and forwards its new messages. The area stays open and locked until
// the commit point that settles its last copies; then its mark is moved, it is unlocked and
// closed, and its summary is logged. An area's lines are written together, in message order,
// and in the order of the areas.
void ScanArea(const AreaRec& area);

// After the last area: settles every batch, closes every area, and makes the run's rewrites
// durable.
void EndScans();

// Ends the scans that the run leaves in the middle (the process is ending): what is buffered or
// not yet synced is given up and none of its messages is marked; the lines held are written,
// then every open area is unlocked and closed. Does nothing when no area is open.
void AbandonScan();
