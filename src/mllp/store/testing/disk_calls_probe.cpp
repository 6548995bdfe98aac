// The batch writer on the real disk, for a test that watches its system calls:
//   ks_disk_calls_probe <port directory> <each|whole> <messages per group>
// Stores two groups, one after the other, and prints each answer on a line of its own once its
// group has been written: what the system calls show before those lines is all a sender's ACK
// can rest on.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mllp/store/queue_writer.h"
#include "platform/testing/fake_disks.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[2] : "";
  const int count = argc == 4 ? std::atoi(argv[3]) : 0;
  if ((mode != "each" && mode != "whole") || count < 1) {
    std::fprintf(stderr, "usage: %s <port directory> <each|whole> <messages per group>\n", argv[0]);
    return 2;
  }
  platform::testing::FaultyDisk disk(platform::RealDisk());
  // The flush asked for, whatever the file system under the test's directory: ext4 or FUSE.
  disk.facts = mode == "whole" ? platform::FileSystemFacts{0xEF53, 6, 1} : platform::FileSystemFacts{0x65735546, 6, 1};
  mllp::BatchWriter writer(disk, argv[1]);
  for (int group = 1; group <= 2; ++group) {
    std::vector<std::string> msgs;
    for (int i = 1; i <= count; ++i) {
      msgs.push_back("MSH|probe|" + std::to_string(group) + "." + std::to_string(i) + "\n");
    }
    std::string lines;
    for (const std::string& answer : writer.WriteGroup(msgs)) {
      lines += "answer " + answer + "\n";
    }
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
  }
  return 0;
}
