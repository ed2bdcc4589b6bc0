// SPDX-License-Identifier: GPL-2.0-or-later
// A Squish base from fuzzed bytes: a 4-byte little-endian length of the .sqi, the .sqi, then the
// .sqd. The base is opened, walked, changed (kill, header rewrite, replacement, append, mark)
// and walked again; the layer must never crash, hang or read out of bounds.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "msgapi/msgapi.h"

namespace {

constexpr dword kMaxWalk = 32;

void Walk(HAREA area) {
  dword high = area->high_msg < kMaxWalk ? area->high_msg : kMaxWalk;
  if (high == 0) return;
  ReadWhole(area, 1);
  for (dword k = 2; k <= high; ++k) ReadWhole(area, MSGNUM_NEXT);
}

void Change(HAREA area) {
  XMSG x{};
  std::memcpy(x.from, "Fuzz", 4);
  std::memcpy(x.to, "All", 3);
  byte text[] = "text\r";
  if (area->num_msg >= 1) {
    HMSG w = MsgOpenMsg(area, MOPEN_WRITE, 1);
    if (w != nullptr) {
      XMSG y{};
      if (MsgReadMsg(w, &y, 0, 0, nullptr, 0, nullptr) == dword(-1)) y = x;
      y.attr |= MSGSCANNED;
      MsgWriteMsg(w, 0, &y, nullptr, 0, 0, 0, nullptr);
      MsgCloseMsg(w);
    }
  }
  if (area->num_msg >= 2) {
    HMSG r = MsgOpenMsg(area, MOPEN_CREATE, 2);
    if (r != nullptr) {
      MsgWriteMsg(r, 0, &x, text, 5, 20, 0, nullptr);
      MsgWriteMsg(r, 1, nullptr, text, 5, 0, 0, nullptr);
      MsgCloseMsg(r);
    }
  }
  if (area->num_msg >= 3) MsgKillMsg(area, 3);
  HMSG n = MsgOpenMsg(area, MOPEN_CREATE, 0);
  if (n != nullptr) {
    byte ctrl[] = "\x01MSGID: 1:1/1 1";
    MsgWriteMsg(n, 0, &x, text, 5, 5, sizeof ctrl - 1, ctrl);
    MsgCloseMsg(n);
  }
  MsgSetHighWater(area, area->num_msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    _minf minf{};
    minf.def_zone = 2;
    return MsgOpenApi(&minf) == 0;
  }();
  (void)started;
  size_t sqiLen = 0;
  if (size >= 4) {
    sqiLen = data[0] | data[1] << 8 | data[2] << 16 | static_cast<size_t>(data[3]) << 24;
    data += 4;
    size -= 4;
  }
  if (sqiLen > size) sqiLen = size;
  ClearScratch();
  std::string base = ScratchDir() + "/base";
  PutFile(base + ".sqi", data, sqiLen);
  PutFile(base + ".sqd", data + sqiLen, size - sqiLen);

  HAREA area = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  if (area == nullptr) return 0;
  if (MsgLock(area) == 0) {
    MsgGetHighWater(area);
    Walk(area);
    Change(area);
    Walk(area);
    for (dword n = 0; n <= area->num_msg + 1 && n <= kMaxWalk; ++n) CheckNumbering(area, n);
    MsgUnlock(area);
  }
  MsgCloseArea(area);
  // What the changes left must open and read as well.
  area = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  if (area != nullptr) {
    Walk(area);
    MsgCloseArea(area);
  }
  return 0;
}
