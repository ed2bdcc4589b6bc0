// SPDX-License-Identifier: GPL-2.0-or-later
// What both fuzz targets share: a scratch folder, files written into it, and a message read
// whole through the layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "msgapi/msgapi.h"

// A folder of its own for this process, emptied on every call.
const std::string& ScratchDir();
void ClearScratch();
void PutFile(const std::string& path, const uint8_t* data, size_t size);
// A file's bytes; "" when it cannot be read.
std::string ReadBack(const std::string& path);

// Aborts unless message n's UMSGID leads back to n with every lookup type.
void CheckNumbering(HAREA area, dword n);

// Opens message n for reading and reads header, text and control information; closes it, and
// looks up every UMSGID the header names. Returns the number of text bytes read, or -1.
long ReadWhole(HAREA area, dword n);
