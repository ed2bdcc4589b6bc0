// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "halbo/runfile.h"

namespace {

constexpr size_t kHeaderSize = 58;
constexpr size_t kPackedFixed = 34;

// A file read front to back through a buffer of 1 MiB, so that walking a packet of hundreds of
// megabytes keeps the bench small.
class ChunkReader {
 public:
  explicit ChunkReader(int fd) : fd_(fd), buffer_(1 << 20) {}

  bool failed() const { return failed_; }

  // Copies the next n bytes to `out`; false at the end of the file.
  bool Take(uint8_t* out, size_t n) {
    while (n > 0) {
      if (!Fill()) return false;
      size_t part = std::min(n, length_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, part);
      out += part;
      n -= part;
      pos_ += part;
    }
    return true;
  }

  bool Skip(size_t n) {
    while (n > 0) {
      if (!Fill()) return false;
      size_t part = std::min(n, length_ - pos_);
      n -= part;
      pos_ += part;
    }
    return true;
  }

  // Skips a zero-terminated string and its terminator; false when no terminator comes within
  // `limit` bytes (the terminator included) or the file ends first.
  bool SkipString(uint64_t limit) {
    uint64_t seen = 0;
    for (;;) {
      if (!Fill()) return false;
      const uint8_t* from = buffer_.data() + pos_;
      const void* nul = std::memchr(from, 0, length_ - pos_);
      size_t part =
          nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - from) + 1 : length_ - pos_;
      seen += part;
      pos_ += part;
      if (seen > limit) return false;
      if (nul) return true;
    }
  }

  bool AtEnd() { return !Fill() && !failed_; }

 private:
  // Makes at least one unread byte available; false at the end of the file or on an error.
  bool Fill() {
    if (pos_ < length_) return true;
    if (failed_) return false;
    ssize_t got;
    do {
      got = read(fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) failed_ = true;
    pos_ = 0;
    length_ = got > 0 ? static_cast<size_t>(got) : 0;
    return length_ > 0;
  }

  int fd_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t length_ = 0;
  bool failed_ = false;
};

uint16_t Word(const uint8_t* b) {
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// Counts the packed messages of one packet; *dest receives the destination of its header.
bool WalkPacket(int fd, std::string* dest, uint64_t* count, std::string* error) {
  ChunkReader in(fd);
  uint8_t header[kHeaderSize];
  if (!in.Take(header, sizeof header)) {
    *error = "shorter than a packet header";
    return false;
  }
  if (Word(header + 18) != 2) {
    *error = "not a type 2 packet";
    return false;
  }
  *dest = std::to_string(Word(header + 48)) + ":" + std::to_string(Word(header + 22)) + "/" +
          std::to_string(Word(header + 2)) + "." + std::to_string(Word(header + 52));
  *count = 0;
  for (;;) {
    uint8_t type[2];
    if (!in.Take(type, 2)) {
      *error = "no end marker after message " + std::to_string(*count);
      return false;
    }
    if (Word(type) == 0) break;
    std::string where = "message " + std::to_string(*count + 1);
    if (Word(type) != 2) {
      *error = where + ": not a packed message";
      return false;
    }
    if (!in.Skip(kPackedFixed - 2) || !in.SkipString(36) || !in.SkipString(36) ||
        !in.SkipString(72) || !in.SkipString(UINT64_MAX)) {
      *error = where + ": cut or overlong field";
      return false;
    }
    ++*count;
  }
  if (!in.AtEnd()) {
    *error = in.failed() ? "read error" : "bytes after the end marker";
    return false;
  }
  return true;
}

}  // namespace

bool TallyPackets(const std::string& folder, PacketTally* tally, std::string* error) {
  *tally = PacketTally{};
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) {
    *error = folder + ": " + std::strerror(errno);
    return false;
  }
  while (const dirent* e = readdir(d)) {
    // Halbo's run file stays there between runs; anything else must be a packet (a journal
    // left behind is a fault of the run).
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
        std::strcmp(e->d_name, kRunFileName) != 0) {
      tally->files.push_back(PacketFile{e->d_name, 0});
    }
  }
  closedir(d);
  std::sort(tally->files.begin(), tally->files.end(),
            [](const PacketFile& a, const PacketFile& b) { return a.name < b.name; });
  for (PacketFile& f : tally->files) {
    std::string path = folder + "/" + f.name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = path + ": not a readable file";
      if (fd >= 0) close(fd);
      return false;
    }
    f.size = static_cast<uint64_t>(st.st_size);
    std::string dest, why;
    uint64_t count = 0;
    bool ok = WalkPacket(fd, &dest, &count, &why);
    close(fd);
    if (!ok) {
      *error = path + ": " + why;
      return false;
    }
    tally->bytes += f.size;
    tally->copies += count;
    tally->copiesTo[dest] += count;
  }
  return true;
}
