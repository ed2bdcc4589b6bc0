#include "halbo/scan.h"

#include "common/report.h"

void ScanArea(const AreaRec& area) { ConsoleAndLog("Processing area %s\n", area.tag.c_str()); }
