// SPDX-License-Identifier: GPL-2.0-or-later
// The two long options that all three programs answer: --help and --version.
#pragma once

#include "common/report.h"

// When the command line is exactly one argument, "--help" or "--version", prints the program's
// usage text or "<name> <version>" (the name in lower case, as the program is called, and the
// version as everywhere else) on standard output and returns true: the caller then ends with
// exit code 0, before its banner and its log. Any other command line: false, nothing printed,
// so that every other argument (-h, -? and -v among them) keeps the meaning it has.
bool AnswerLongOption(const ProgramInfo& program, int argc, char** argv);
