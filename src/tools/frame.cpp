#include "tools/frame.h"

int RunTool(ToolKind, int, char**) { return 0; }
