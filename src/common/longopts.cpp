// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/longopts.h"

#include <cstdio>
#include <cstring>
#include <string>

// Matches the single argument exactly and case-sensitively, then prints from the program's record.
// The name is lowered by ASCII range, independent of the locale, and minor version 4 prints as
// "04".
bool AnswerLongOption(const ProgramInfo& program, int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(program.usage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::string name = program.name;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::printf("%s %01d.%02d\n", name.c_str(), program.major, program.minor);
    return true;
  }
  return false;
}
