// SPDX-License-Identifier: GPL-2.0-or-later
// A packet file from fuzzed bytes: two bytes choose how the bytes are fed, the rest is the file.
// The walk is made whole, byte by byte, in fuzzed pieces and through the file in small and large
// blocks, and checked against a plain reading of the whole buffer; every way must give the same
// verdict. A Torn file is repaired and must then walk Whole with the same messages; Whole and
// Foreign files must come out of the repair unchanged.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "halbo/pktwalk.h"
#include "platform/file.h"

namespace {

constexpr size_t kHeader = 58;

[[noreturn]] void Fail(const char* what, const PacketWalk& got, const PacketWalk& want) {
  std::fprintf(
      stderr,
      "%s: verdict %d length %llu end %llu messages %llu dropped %llu stop %llu, "
      "expected verdict %d length %llu end %llu messages %llu dropped %llu stop %llu\n",
      what, static_cast<int>(got.verdict), static_cast<unsigned long long>(got.length),
      static_cast<unsigned long long>(got.end), static_cast<unsigned long long>(got.messages),
      static_cast<unsigned long long>(got.dropped), static_cast<unsigned long long>(got.stop),
      static_cast<int>(want.verdict), static_cast<unsigned long long>(want.length),
      static_cast<unsigned long long>(want.end), static_cast<unsigned long long>(want.messages),
      static_cast<unsigned long long>(want.dropped), static_cast<unsigned long long>(want.stop));
  std::abort();
}

void Check(bool ok, const char* what, const PacketWalk& got) {
  if (!ok) Fail(what, got, got);
}

bool Same(const PacketWalk& a, const PacketWalk& b) {
  return a.verdict == b.verdict && a.length == b.length && a.end == b.end &&
         a.messages == b.messages && a.dropped == b.dropped && a.stop == b.stop;
}

void ExpectSame(const char* what, const PacketWalk& got, const PacketWalk& want) {
  if (!Same(got, want)) Fail(what, got, want);
}

// The rules read straight off the whole buffer, message by message.
PacketWalk Plain(const uint8_t* f, size_t n) {
  PacketWalk r;
  r.length = n;
  if (n < kHeader + 2) return r;
  size_t at = kHeader;
  for (;;) {
    r.end = at;
    r.verdict = PacketVerdict::Torn;
    r.dropped = n - at;
    if (n - at < 2) return r;
    unsigned type = f[at] | f[at + 1] << 8;
    if (type == 0) {
      if (n - at == 2) r.verdict = PacketVerdict::Whole;
      r.dropped = n - at - 2;
      return r;
    }
    if (type != 2) {
      r.verdict = PacketVerdict::Foreign;
      r.dropped = 0;
      r.stop = at;
      return r;
    }
    size_t p = at + 34;
    if (p > n) return r;
    for (size_t max : {36, 36, 72}) {
      size_t avail = std::min(max, n - p);
      const void* zero = std::memchr(f + p, 0, avail);
      if (zero == nullptr) {
        if (avail < max) return r;
        r.verdict = PacketVerdict::Foreign;
        r.dropped = 0;
        r.stop = p;
        return r;
      }
      p = static_cast<size_t>(static_cast<const uint8_t*>(zero) - f) + 1;
    }
    const void* zero = std::memchr(f + p, 0, n - p);
    if (zero == nullptr) return r;
    at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - f) + 1;
    r.messages += 1;
  }
}

// The walker fed the file from offset 58 in pieces whose sizes `next` gives.
template <typename Next>
PacketWalk Feed(const uint8_t* f, size_t n, Next next) {
  PacketWalker w;
  size_t at = std::min(kHeader, n);
  while (at < n) {
    size_t piece = std::min(next(), n - at);
    FeedPacketWalk(&w, f + at, piece);
    at += piece;
  }
  return FinishPacketWalk(w);
}

int ScratchFile() {
  static const int fd = [] {
    int f = memfd_create("pktwalk", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

std::vector<uint8_t> Contents(int fd) {
  uint64_t length = 0;
  if (!FileLength(fd, &length)) std::abort();
  std::vector<uint8_t> bytes(length);
  size_t got = 0;
  if (length > 0 && (!FileReadAt(fd, 0, bytes.data(), bytes.size(), &got) || got != length)) {
    std::abort();
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned maxPiece = 1u + data[0];
  uint32_t state = 0x9E3779B9u ^ (data[1] * 0x01000193u);
  const uint8_t* f = data + 2;
  const size_t n = size - 2;

  const PacketWalk want = Plain(f, n);
  // The plain reading's own promises: offsets in the file, and the bytes dropped after `end`.
  Check(want.end <= n && want.stop <= n, "offset outside the file", want);
  if (want.verdict == PacketVerdict::Whole) Check(want.end + 2 == n, "whole without end", want);
  if (want.verdict == PacketVerdict::Torn) {
    Check(want.end >= kHeader && (want.dropped == n - want.end || want.dropped + 2 == n - want.end),
          "torn offsets", want);
  }

  // The walker is fed from offset 58 on: a shorter file is the file walk's alone to judge.
  if (n >= kHeader) {
    ExpectSame("one piece", Feed(f, n, [&] { return n; }), want);
    ExpectSame("byte by byte", Feed(f, n, [] { return size_t{1}; }), want);
    auto fuzzedPiece = [&] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return size_t{1} + state % maxPiece;
    };
    ExpectSame("fuzzed pieces", Feed(f, n, fuzzedPiece), want);
  }

  int fd = ScratchFile();
  if (!FileResize(fd, 0) || (n > 0 && !FileWriteAt(fd, 0, f, n))) std::abort();
  ExpectSame("file, default blocks", WalkPacketFile(fd, n), want);
  ExpectSame("file, small blocks", WalkPacketFile(fd, n, maxPiece), want);

  bool repaired = RepairPacket(fd, want);
  std::vector<uint8_t> after = Contents(fd);
  switch (want.verdict) {
    case PacketVerdict::Torn: {
      Check(repaired, "torn file not repaired", want);
      Check(after.size() == want.end + 2 && std::memcmp(after.data(), f, want.end) == 0 &&
                after[want.end] == 0 && after[want.end + 1] == 0,
            "repair left other bytes", want);
      PacketWalk again = WalkPacketFile(fd, after.size());
      PacketWalk whole = want;
      whole.verdict = PacketVerdict::Whole;
      whole.length = want.end + 2;
      whole.dropped = 0;
      ExpectSame("repaired file", again, whole);
      break;
    }
    case PacketVerdict::Whole:
    case PacketVerdict::Foreign:
      Check(repaired == (want.verdict == PacketVerdict::Whole), "repair result", want);
      Check(after.size() == n && (n == 0 || std::memcmp(after.data(), f, n) == 0),
            "repair changed a file it must leave", want);
      break;
    case PacketVerdict::Unreadable:
      Check(false, "unreadable from memory", want);
      break;
  }
  return 0;
}
