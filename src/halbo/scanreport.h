// SPDX-License-Identifier: GPL-2.0-or-later
// What the scan knows and says of an area's base apart from its walk: the one name of a base
// whatever its case, where it lies on this host, whether it is there yet, and what the opening of
// a base or the start of a run finished of an interrupted run's journal.
#pragma once

#include <string>

#include "halbo/arealist.h"
#include "msgapi/msgapi.h"

// The base an area names, as one name whatever its case and its trailing separators: two area
// lines for one base must never have it open together.
std::string BaseKey(const AreaRec& area);
// Where the area's base lies on this host: a Squish base's name, a *.MSG area's folder.
std::string BaseShown(const AreaRec& area);
// True when the area has no base at all yet (no .sqd and no .sqi, no folder of a *.MSG area).
bool BaseNotThereYet(const AreaRec& area);
// Says what the opening of `area` as `handle` completed or refused of an interrupted run's
// rewrites.
void ReportRecovery(const AreaRec& area, HAREA handle);
// Says what the start of the run completed or refused of an interrupted run's journal.
void ReportRunRecovery(const RECOVERY& r);
