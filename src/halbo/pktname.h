// Packet names from the clock.
#pragma once

// Waits, when needed, until the clock has passed the packet names handed out in this run.
void WaitForNameClock();
