// SPDX-License-Identifier: GPL-2.0-or-later
// Reporting shared by the three programs: banner, log file, console messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/textfile.h"

// How a log line is put together: A (Halbo) logs the first line of the format, B (the tools)
// logs the whole formatted message, which brings its own newline.
enum class LineVariant { A, B };

struct ProgramInfo {
  const char* name;        // Halbo, Dunel, Torvane
  int major;
  int minor;
  const char* tag;         // four upper-case letters: HLBO, DUNL, TRVN
  LineVariant variant;
  const char* bannerText;  // what follows the version on the banner line
  const char* usage;       // the --help text
};

extern const ProgramInfo kHalboInfo;
extern const ProgramInfo kDunelInfo;
extern const ProgramInfo kTorvaneInfo;

// The log file's stream; nullptr until LogOpen has succeeded and after LogClose.
extern TextFile* LogStream;

// Chooses the program whose constants the module uses. Called first thing in each main.
void ReportInit(const ProgramInfo& program);

// Writes the banner line to standard error.
void ShowBanner();

// A file that must never take the log's lines: its name as given, and what it is to the program
// for the message ("configuration file", "temporary file").
struct NotTheLog {
  std::string name;
  const char* role;
};

// Opens the log for appending, writes the empty line and the Begin line. When the log is one of
// `others` (SameFile: by its path, a link or another case), nothing is opened or written:
// "\nError: the log file %s is the %s %s !\n\n" with both names, exit code 254. When the open
// fails: "\nError opening %s !\n\n", exit code 254.
void LogOpen(const char* name, const std::vector<NotTheLog>& others = {});

// Writes one log line (nothing while the log is not open).
void LogOnly(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the message to standard output, then as one log line.
void ConsoleAndLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lines held back instead of written: what the console would show and the log line (stamped when
// it was issued), each under the key its issuer gave, in the order they were issued.
struct HeldLine {
  uint64_t key = 0;
  std::string console;
  std::string log;  // with its prefix and newline; empty when the log was not open
};
struct HeldReport {
  std::vector<HeldLine> lines;
};

// From now on ConsoleAndLog and LogOnly put their lines into *into under `key` (nullptr: they
// are written at once again).
void HoldReports(HeldReport* into, uint64_t key);

// Writes the held lines whose key is at most `upTo`, ordered by key and, within one key, as they
// were issued, with one write to the log for all of them (each line whole); forgets them.
void ReleaseHeld(HeldReport* held, uint64_t upTo);

// Writes the End line and closes the log.
void LogClose();

// Issues the fixed text for a message-base error code (msgapierr) through ConsoleAndLog.
// Halbo calls it through ReportMsgApiError() of halbo/msgapi_report.h.
void ReportMsgApiError(unsigned msgapiErr);

// The 15-character log time stamp "%d %b %H:%M:%S" of local time `t`.
void FormatStamp(long long t, char out[16]);
