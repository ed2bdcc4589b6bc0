// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/run.h"

// Passes the command line to HalboMain, whose result becomes the exit code.
int main(int argc, char** argv) {
  return HalboMain(argc, argv);
}
