#include "platform/process.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <new>

void InitTimeZone() { tzset(); }

void InstallExitHandler(void (*handler)()) { std::atexit(handler); }

void InstallOutOfMemoryHandler(void (*handler)()) { std::set_new_handler(handler); }

void ExitProcess(int code) { std::exit(code); }

void ExitProcessAtOnce(int code) { _exit(code); }
