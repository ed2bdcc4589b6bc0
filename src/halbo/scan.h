// The scan of one flagged area.
#pragma once

#include "halbo/arealist.h"

// Opens and locks the area, forwards its new messages, moves its high-water mark, logs a summary.
void ScanArea(const AreaRec& area);
