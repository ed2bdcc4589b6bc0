#include "halbo/pktname.h"

void WaitForNameClock() {}
