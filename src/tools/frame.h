// SPDX-License-Identifier: GPL-2.0-or-later
// The frame shared by Dunel and Torvane: command line, configuration, the copy of the Squish
// configuration through a temporary file, its replacement, messages and exit codes; and the two
// line rules that decide which area lines change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/marker.h"
#include "common/report.h"

enum class ToolKind { Dunel, Torvane };

// Runs one of the two tools; returns its exit code (most failures end the process directly).
int RunTool(ToolKind kind, int argc, char** argv);

// What the tools take from the configuration files.
struct ToolSettings {
  std::string LogFile = "NUL";    // handed to LogOpen; at most 143 characters
  std::string SquishCfg = "NUL";  // the file that is rewritten; at most 143 characters
  std::vector<std::string> read;  // every configuration file read, named as given, in order
};

extern ToolSettings Tool;

// Longest file name the tools keep; longer ones are cut.
constexpr size_t kToolNameMax = 143;

// Reads one configuration file into Tool; `nested` for a file named by SquishCfg, which only
// contributes LogFile. Ends the process with exit code 1 when the file cannot be opened:
// "\n%s not found !\n\n" (a FIFO too), or "\n%s is not a file !\n\n" for a directory, a socket
// or a device; the null device reads as empty.
void ReadToolConfig(const std::string& name, bool nested);

// The files that the log must never be: every configuration file read, and the temporary file
// that becomes the Squish configuration.
std::vector<NotTheLog> FilesThatAreNoLog();

// Copies Tool.SquishCfg line by line into the temporary file, applying the tool's rule, and puts
// the copy in its place. Returns 0, or the exit code of the failure that it reported (2, or 3
// // when the rename failed), with every file closed. A FIFO gives "Error: Cannot open %s\n", a
// directory, a socket or a device "Error: %s is not a file\n", and nothing of either is read.
int RewriteSquishCfg(ToolKind kind);

// The temporary file beside `squishCfg` (the file itself, not a link to it): its base name (cut
// to 8) with the extension ".$$$".
// False when the directory part is longer than 129 characters, so no such name fits.
bool TempFileName(const std::string& squishCfg, std::string* temp);

// The first word of a line as a position and length within `text`.
struct Word {
  size_t start = 0;
  size_t length = 0;
};

// Rule W1: leading blanks, tabs and newlines skipped; ends before a blank, tab or newline.
Word FirstWordW1(std::string_view text);

// Rule W2: leading blanks and tabs skipped; ends before a blank or tab (a newline belongs to it).
Word FirstWordW2(std::string_view text);

// True when the word has exactly the length of `fixed` and equals it, ASCII letters folded.
bool WordIs(std::string_view text, Word word, std::string_view fixed);

// The area tag behind an 8-character keyword at `word`: blanks and tabs skipped, up to the next
// blank or tab or the end of the text, cut to 39 characters.
std::string AreaTag(std::string_view text, Word word);

// The text that the line rules judge: the line up to its first NUL byte, as C text ends there.
std::string_view LineText(const char* line, size_t n);

enum class ScanState { Idle, Armed };

// Dunel's rule for one line of `n` bytes: may overwrite "EchoArea" with ";_DUNEL_" in place.
// Returns true and the area tag when it did.
bool DunelLine(char* line, size_t n, ScanState* state, std::string* tag);

// What a line that DunelLine judged (in state `before`, leaving `after`) is to the watch of
// near-miss markers; *tag gets the tag of an area line that no marker flags.
RuleLine DunelRuleLine(const char* line, size_t n, ScanState before, ScanState after,
                       std::string* tag);

// Torvane's rule for one line of `n` bytes: may overwrite ";_DUNEL_" with "EchoArea" in place.
// Returns true and the area tag when it did.
bool TorvaneLine(char* line, size_t n, std::string* tag);
