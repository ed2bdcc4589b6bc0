// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/process.h"

namespace {

// The --help texts: the command line, what the program does, and where to read on.
const char kHalboUsage[] =
    "Usage: halbo [-c<config>]\n"
    "       halbo --help | --version\n"
    "\n"
    "Forwards the new echomail of the areas flagged in the Squish configuration to\n"
    "their links, as packets in the packet directory.\n"
    "\n"
    "  -c<config>  read the configuration file <config>, written right after -c\n"
    "              (or -C) without a blank; without it halbo.cfg is read\n"
    "  --help      show this help and end\n"
    "  --version   show the name and version and end\n"
    "\n"
    "See halbo(1) for the configuration, the log and the exit codes.\n";
const char kDunelUsage[] =
    "Usage: dunel [-c<config>]\n"
    "       dunel --help | --version\n"
    "\n"
    "Comments the EchoArea lines that a ;Halbo line flags out of the Squish\n"
    "configuration named in Halbo's configuration; torvane puts them back.\n"
    "\n"
    "  -c<config>  read Halbo's configuration file <config>, written right after -c\n"
    "              (or -C) without a blank; without it Halbo.cfg is read\n"
    "  --help      show this help and end\n"
    "  --version   show the name and version and end\n"
    "\n"
    "See dunel(1) for the files, the log and the exit codes.\n";
const char kTorvaneUsage[] =
    "Usage: torvane [-c<config>]\n"
    "       torvane --help | --version\n"
    "\n"
    "Puts back the EchoArea lines that dunel commented out of the Squish\n"
    "configuration named in Halbo's configuration.\n"
    "\n"
    "  -c<config>  read Halbo's configuration file <config>, written right after -c\n"
    "              (or -C) without a blank; without it Halbo.cfg is read\n"
    "  --help      show this help and end\n"
    "  --version   show the name and version and end\n"
    "\n"
    "See torvane(1) for the files, the log and the exit codes.\n";

}  // namespace

// Major and minor are separate numbers printed as %01d.%02d, so 1 and 4 read "1.04". The variant
// decides how a message is split between console and log.
const ProgramInfo kHalboInfo = {
    "Halbo", 1, 4, "HLBO", LineVariant::A, " - echomail forwarder for Squish", kHalboUsage};
const ProgramInfo kDunelInfo = {"Dunel",
                                1,
                                1,
                                "DUNL",
                                LineVariant::B,
                                " - disables the Halbo areas of the Squish configuration",
                                kDunelUsage};
const ProgramInfo kTorvaneInfo = {
    "Torvane",    1, 1, "TRVN", LineVariant::B, " - restores the areas that Dunel disabled",
    kTorvaneUsage};

// Null while no log is open: log lines are then dropped, while console text is still written.
TextFile* LogStream = nullptr;

namespace {

const ProgramInfo* g_program = &kHalboInfo;
// While set, every line goes into this caller-owned report instead of to the console and log,
// stamped with g_holdKey.
HeldReport* g_hold = nullptr;
uint64_t g_holdKey = 0;

// Formats into a small buffer first and allocates only when the result needs it. The first pass
// works on a copy because vsnprintf uses up its va_list, and the second pass still needs args. A
// text of 255 bytes fits the buffer; one of 256 takes the second pass. A formatting error gives an
// empty string.
__attribute__((format(printf, 1, 0))) std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // One byte more than the text, for the terminating NUL that vsnprintf writes; the resize below
  // cuts it off again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Two blanks, the 15-character stamp, a blank, the tag and a blank: 23 characters with a
// four-letter tag. The time is taken when the line is made, so a held line keeps the time of its
// event, not of its release.
std::string Prefix() {
  char stamp[16];
  FormatStamp(NowSeconds(), stamp);
  return std::string("  ") + stamp + " " + g_program->tag + " ";
}

// Writes a line to the console and the log, or holds it back.
void Emit(std::string console, std::string log) {
  if (g_hold != nullptr) {
    g_hold->lines.push_back(HeldLine{g_holdKey, std::move(console), std::move(log)});
    return;
  }
  if (!console.empty()) std::fputs(console.c_str(), stdout);
  if (!log.empty() && LogStream != nullptr) TextWrite(LogStream, log);
}

// Variant A: the first line of the format (leading newlines, CRs and tabs skipped), formatted.
__attribute__((format(printf, 1, 0))) std::string LogLineA(const char* format, va_list args) {
  if (LogStream == nullptr) return std::string();
  while (*format == '\n' || *format == '\r' || *format == '\t') ++format;
  // Cuts the format before it is expanded, so a newline inside an argument does not shorten the
  // line. "\nOne %d\nTwo\n" is logged as "One %d" with its number; without a newline the whole
  // format is used.
  std::string first(format);
  first = first.substr(0, first.find('\n'));
  // The first line of a checked format is a format of the same arguments (fewer of them used).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return Prefix() + FormatV(first.c_str(), args) + "\n";
#pragma GCC diagnostic pop
}

// Variant B: the whole message, which ends with its own newline.
std::string LogLineB(const std::string& message) {
  if (LogStream == nullptr) return std::string();
  return Prefix() + message;
}

}  // namespace

// Keeps the address, not a copy, so the record must outlive all reporting.
void ReportInit(const ProgramInfo& program) { g_program = &program; }

// The stamp has 15 characters, as in "05 Mar 14:07:09", and fills the buffer with its NUL. When
// the time cannot be converted, or the month name makes another length, a fixed text of the same
// width takes its place, so log columns stay aligned.
void FormatStamp(long long t, char out[16]) {
  std::tm tm = {};
  if (!LocalTime(t, &tm) || std::strftime(out, 16, "%d %b %H:%M:%S", &tm) != 15) {
    std::snprintf(out, 16, "%s", "00 Jan 00:00:00");
  }
}

void ShowBanner() {
  std::fprintf(stderr, "\n\n%s ver. %01d.%02d%s\n\n", g_program->name, g_program->major,
               g_program->minor, g_program->bannerText);
}

// Compares the log with the other files before opening it, so a refused name gets nothing
// appended. Both failures print directly to the console, since there is no log yet, and end the
// process with code 254.
void LogOpen(const char* name, const std::vector<NotTheLog>& others) {
  // Log lines appended to a file that is read as configuration, or that becomes it, would be
  // read back as configuration lines.
  for (const NotTheLog& other : others) {
    if (SameFile(name, other.name)) {
      std::printf("\nError: the log file %s is the %s %s !\n\n", name, other.role,
                  other.name.c_str());
      ExitProcess(254);
    }
  }
  LogStream = TextOpen(name, TextMode::Append);
  if (LogStream == nullptr) {
    std::printf("\nError opening %s !\n\n", name);
    ExitProcess(254);
  }
  // Separates this run from the one before it; written directly so that it carries no stamp.
  TextWrite(LogStream, "\n");
  LogOnly("Begin, %s %01d.%02d\n", g_program->name, g_program->major, g_program->minor);
}

void LogOnly(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_program->variant == LineVariant::A) {
    Emit(std::string(), LogLineA(format, args));
  } else {
    Emit(std::string(), LogLineB(FormatV(format, args)));
  }
  va_end(args);
}

void ConsoleAndLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_program->variant == LineVariant::A) {
    va_list copy;
    // The arguments are formatted twice, once whole for the console and once cut to a line for the
    // log, and each pass needs its own va_list.
    va_copy(copy, args);
    std::string console = FormatV(format, copy);
    va_end(copy);
    Emit(std::move(console), LogLineA(format, args));
  } else {
    std::string message = FormatV(format, args);
    // Variant B puts a newline before the console text only; the log gets the message behind its
    // prefix.
    Emit("\n" + message, LogLineB(message));
  }
  va_end(args);
}

// A null report ends the holding but writes nothing: lines already held wait for ReleaseHeld.
void HoldReports(HeldReport* into, uint64_t key) {
  g_hold = into;
  g_holdKey = key;
}

// Writes the held lines with keys up to and including upTo, in key order, and keeps the rest. The
// stable sort leaves lines with equal keys in the order they were reported. With keys 2, 1, 2 and
// upTo 1, only the middle line is written and both others stay, still in order.
void ReleaseHeld(HeldReport* held, uint64_t upTo) {
  std::vector<HeldLine>& lines = held->lines;
  std::stable_sort(lines.begin(), lines.end(),
                   [](const HeldLine& a, const HeldLine& b) { return a.key < b.key; });
  // Written together, each line whole: one write carries them all to the log.
  std::string console, log;
  size_t n = 0;
  for (; n < lines.size() && lines[n].key <= upTo; ++n) {
    console += lines[n].console;
    log += lines[n].log;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
  // The hold is lifted for this one call, as Emit would otherwise put the joined text back into a
  // report instead of writing it.
  HeldReport* was = g_hold;
  g_hold = nullptr;
  Emit(std::move(console), std::move(log));
  g_hold = was;
}

// The closing line must be logged before the stream is closed. Clearing the pointer afterwards
// makes later messages skip the log rather than use a closed stream.
void LogClose() {
  LogOnly("End, %s %01d.%02d\n", g_program->name, g_program->major, g_program->minor);
  TextClose(LogStream);
  LogStream = nullptr;
}

void ReportMsgApiError(unsigned msgapiErr) {
  // Each text is its own format, so its newline ends the log line as with any other message.
  switch (msgapiErr) {
    case 1: ConsoleAndLog("MSGAPI Error: Invalid handle !\n"); break;
    case 2: ConsoleAndLog("MSGAPI Error: Corrupted file !\n"); break;
    case 3: ConsoleAndLog("MSGAPI Error: Not enough memory !\n"); break;
    case 4: ConsoleAndLog("MSGAPI Error: Disk Full !\n"); break;
    case 5: ConsoleAndLog("MSGAPI Error: File/Message not found !\n"); break;
    case 6: ConsoleAndLog("MSGAPI Error: Bad argument !\n"); break;
    case 7: ConsoleAndLog("MSGAPI Error: Open messages: cannot close Area !\n"); break;
    // Takes every code outside 1 to 7, 0 included.
    default: ConsoleAndLog("MSGAPI Error: Unknown !\n"); break;
  }
}
