// SPDX-License-Identifier: GPL-2.0-or-later
// A packet file from fuzzed bytes, read by the viewer halbo-pktview and shown with its text. Its
// verdict must agree with the walk that Halbo makes before it appends to a packet: whole exactly
// when the walk finds it Whole, with as many whole messages, and a foreign field named at the
// offset where the walk stopped.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "halbo/pktwalk.h"
#include "viewer/pktview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ViewPacket p = ReadViewPacket(bytes);
  std::string shown = FormatViewPacket("fuzz.pkt", p, ViewOptions{true, true});
  if (shown.empty() || (p.problem.empty() && !p.ended) || p.problemOffset > size) std::abort();
  // The walk does not look at the header; the viewer stops at a type other than 2.
  if (size < 60 || p.type != 2) return 0;
  PacketWalker walker;
  FeedPacketWalk(&walker, data + 58, size - 58);
  PacketWalk walk = FinishPacketWalk(walker);
  bool agree = p.problem.empty() == (walk.verdict == PacketVerdict::Whole) &&
               p.messages.size() == walk.messages &&
               (walk.verdict != PacketVerdict::Foreign || p.problemOffset == walk.stop);
  if (!agree) {
    std::fprintf(stderr, "viewer: %zu messages, problem at %zu: %s; walk: verdict %d, %llu "
                 "messages, stop %llu\n", p.messages.size(), p.problemOffset, p.problem.c_str(),
                 static_cast<int>(walk.verdict), static_cast<unsigned long long>(walk.messages),
                 static_cast<unsigned long long>(walk.stop));
    std::abort();
  }
  return 0;
}
