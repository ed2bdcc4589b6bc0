// SPDX-License-Identifier: GPL-2.0-or-later
// CRC-32C (Castagnoli), the checksum of the rewrite journal: with the processor's own instruction
// where there is one, so that checking every message's unchanged bytes costs next to nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Extends `crc` (0 to begin) over n bytes. Crc32c(Crc32c(0, a), b) is the CRC of a then b.
uint32_t Crc32c(uint32_t crc, const void* data, size_t n);
