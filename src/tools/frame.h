// The frame shared by Dunel and Torvane.
#pragma once

enum class ToolKind { Dunel, Torvane };

// Runs one of the two tools; returns its exit code.
int RunTool(ToolKind kind, int argc, char** argv);
