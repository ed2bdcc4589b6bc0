// Library start-up and shutdown. The base types come in squish.cpp and sdm.cpp.
#include "msgapi/msgapi.h"

word msgapierr = MERR_NONE;

// Placeholders until the base types are in.
sword MsgOpenApi(_minf*) { return 0; }
sword MsgCloseApi() { return 0; }
sword MsgUnlock(HAREA) { return 0; }
sword MsgCloseArea(HAREA) { return 0; }
