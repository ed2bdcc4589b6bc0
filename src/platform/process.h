// SPDX-License-Identifier: GPL-2.0-or-later
// Process services: time zone, exit handler, out-of-memory handler, process exit.
#pragma once

// Takes the time-zone settings from the environment (TZ) for every later local time.
void InitTimeZone();

// Installs `handler` to run once at every normal process exit (std::exit or return from main).
void InstallExitHandler(void (*handler)());

// Installs `handler` to be called when an allocation of the free store fails. The handler must
// not return (it ends the process).
void InstallOutOfMemoryHandler(void (*handler)());

// Ends the process with `code` through the normal exit: exit handlers run, streams are flushed.
[[noreturn]] void ExitProcess(int code);

// Ends the process with `code` at once: no exit handlers run and no streams are flushed.
[[noreturn]] void ExitProcessAtOnce(int code);

// Fuzz targets only: both exits call `hook` (which must not return) in place of ending the process.
void SetExitHook(void (*hook)(int code));

// Lets a write beyond the file-size limit fail with EFBIG instead of ending the process, so that
// the program can keep what it has not yet written for a later run.
void IgnoreFileSizeSignal();

// How many files the process may hold open at once (the soft limit), as asked the first time or
// set since through the calls below.
unsigned OpenFileLimit();

// Sets the soft limit on open files (for tests of a process that may hold few). False when the
// host refuses.
bool SetOpenFileLimit(unsigned soft);

// Raises that limit as far as the host allows (at most 65536), for a program that keeps many
// files open for a while. Nothing happens where it may not be raised.
void RaiseOpenFileLimit();

// The process's file-creation mask (read once, then remembered).
unsigned CurrentUmask();
