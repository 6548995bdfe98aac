// The relay's receiving side alone: one port directory, its own settings file, a free port.
// "each-file" as the second argument sets flushEachFile, so every file of a group is flushed alone;
// "journal" records each stored message in a journal under the work directory, as the relay does;
// a directory of TLS files there instead makes the port speak TLS with them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "mllp/incoming/batcher.h"
#include "mllp/incoming/listener.h"
#include "mllp/journal/journal_writer.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_relay <work dir> [each-file | journal | tls files dir]\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir / "port0");
  const bool journal = argc == 3 && std::string_view(argv[2]) == "journal";
  if (argc == 3 && std::string_view(argv[2]) == "each-file") {
    std::ofstream(dir / "conninfo.json") << R"({"flushEachFile": true})";
  } else if (argc == 3 && !journal) {
    std::filesystem::copy(argv[2], dir / "port0" / "tls", std::filesystem::copy_options::recursive);
  }
  auto settings = mllp::NewSettings(platform::RealDisk(), dir / "conninfo.json");
  mllp::ReceiveOptions options;
  options.settings = settings.get();
  options.disk = &platform::RealDisk();
  if (journal) {
    options.journal = std::make_shared<mllp::journal::JournalWriter>(platform::RealDisk(), dir / "journal",
                                                                     mllp::journal::WriterOptions{});
  }
  auto batcher = mllp::NewMsgBatcher(dir / "port0", options);
  std::printf("%d\n", mllp::listenAndWait(batcher));
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}
