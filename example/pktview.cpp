// SPDX-License-Identifier: GPL-2.0-or-later
// Shows what Halbo wrote: every packet in a folder, its addresses and each message in it.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads a little-endian word: bytes 9C 13 give 0x139C, or 5020. The casts keep bytes above 0x7F
// from being sign-extended. The caller must have checked that at + 1 is inside the buffer.
uint16_t Word(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

// A 0-terminated string at `at`; moves `at` behind its terminator.
std::string CString(const std::string& b, size_t* at) {
  size_t end = b.find('\0', *at);
  if (end == std::string::npos) end = b.size();
  std::string s = b.substr(*at, end - *at);
  *at = end + 1;
  return s;
}

// Message text with CRs as line ends and SOH shown as ^A.
void PrintText(const std::string& text) {
  // A line is printed when its CR arrives, so an empty line still shows as a bare bar. LFs are
  // dropped, and a last line without CR is printed after the loop.
  std::string line;
  for (char c : text) {
    if (c == '\r') {
      std::printf("      | %s\n", line.c_str());
      line.clear();
    } else if (c == '\x01') {
      line += "^A";
    } else if (c != '\n') {
      line.push_back(c);
    }
  }
  if (!line.empty()) std::printf("      | %s\n", line.c_str());
}

void ShowPacket(const std::string& path, const std::string& name) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // 58 bytes is the fixed packet header; the reads at constant offsets below rely on this check.
  if (b.size() < 58) {
    std::printf("%s: %zu bytes, too short for a packet\n", name.c_str(), b.size());
    return;
  }
  std::string password = b.substr(26, 8);
  // A password of full length has no terminator; find then returns npos and all 8 bytes are kept.
  password = password.substr(0, password.find('\0'));
  // Zone and point sit in the later part of the header, away from net and node. The month is
  // stored counting from 0, hence the + 1.
  std::printf("%s (%zu bytes): from %u:%u/%u.%u to %u:%u/%u.%u, password \"%s\", made "
              "%04u-%02u-%02u %02u:%02u:%02u\n",
              name.c_str(), b.size(), Word(b, 46), Word(b, 20), Word(b, 0), Word(b, 50),
              Word(b, 48), Word(b, 22), Word(b, 2), Word(b, 52), password.c_str(), Word(b, 4),
              Word(b, 6) + 1u, Word(b, 8), Word(b, 10), Word(b, 12), Word(b, 14));
  size_t at = 58;
  int n = 0;
  // The size test comes before Word so that the type is not read past the end. Type 2 opens a
  // message, whose fixed part is 34 bytes: seven words and a 20-byte date.
  while (at + 2 <= b.size() && Word(b, at) == 2 && at + 34 <= b.size()) {
    std::string date = b.substr(at + 14, 19);
    unsigned attr = Word(b, at + 10);
    size_t p = at + 34;
    // Declarators are initialized left to right, so p moves through the strings in their stored
    // order: to, from, subject, then text.
    std::string to = CString(b, &p), from = CString(b, &p), subj = CString(b, &p);
    std::string text = CString(b, &p);
    std::printf("  message %d: \"%s\" to \"%s\", subject \"%s\", %s, attr 0x%04X, %u/%u -> %u/%u\n",
                ++n, from.c_str(), to.c_str(), subj.c_str(), date.c_str(), attr, Word(b, at + 6),
                Word(b, at + 2), Word(b, at + 8), Word(b, at + 4));
    PrintText(text);
    at = p;
  }
  // The zero word must be the last two bytes: a packet without messages is 60 bytes long, and
  // anything after the marker makes this false.
  bool ends = at + 2 == b.size() && Word(b, at) == 0;
  std::printf("  %s\n", ends ? "end of packet" : "(does not end with the end-of-packet marker)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pktview <packet directory>\n");
    return 1;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(argv[1])) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Takes names of the 8.3 form by shape alone, which also leaves out "." and ".."; the
      // extension is not looked at.
      if (n.size() == 12 && n[8] == '.') names.push_back(n);
    }
    closedir(d);
  }
  // readdir gives no fixed order, so sorting keeps the output the same between runs.
  std::sort(names.begin(), names.end());
  if (names.empty()) std::printf("no packets in %s\n", argv[1]);
  for (const auto& n : names) ShowPacket(std::string(argv[1]) + "/" + n, n);
  return 0;
}
