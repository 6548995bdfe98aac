// The least a durable MLLP receiver does per message: write, flush, rename, flush the directory,
// then acknowledge. One thread per connection; one lock around numbering and storing.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/disk.h"

namespace {

// Runs a small receiver: main accepts connections and hands each to a detached thread in serve,
// which cuts messages out of the byte stream and passes them to store. The file counter is shared
// by these threads, so it is touched only under the lock. An acknowledgement goes out only after
// store returns true.
std::mutex storeLock;
long long lastNum = 0;

bool store(const std::filesystem::path& dir, const std::string& text) {
  std::lock_guard<std::mutex> hold(storeLock);
  std::string name = std::to_string(++lastNum);
  std::filesystem::path temp = dir / ("tmp" + name);
  platform::Disk& disk = platform::RealDisk();
  // Each call returns an error that tests false on success, so the chain stops at the first
  // failure. Renaming after the flushed write means a msg name appears only once its content is
  // complete.
  return !disk.WriteFlushedFile(temp, text, platform::FileAccess::kShared) && !disk.Rename(temp, dir / ("msg" + name)) &&
         !disk.FlushDirectory(dir);
}

void serve(asio::ip::tcp::socket sock, std::filesystem::path dir) {
  sock.set_option(asio::ip::tcp::no_delay(true));
  std::string buf;
  asio::error_code ec;
  for (;;) {
    std::size_t n = asio::read_until(sock, asio::dynamic_buffer(buf), "\x1c\r", ec);
    if (ec) {
      return;
    }
    // n counts through the two end bytes; dropping those and the start byte leaves n - 3. Bytes
    // after n stay in buf for the next round.
    std::string text = buf.substr(1, n - 3);
    buf.erase(0, n);
    std::size_t idStart = 0;
    // Stops just past the ninth '|': in "MSH|^~\&|A|B|C|D|T||ADT|C0N1|P" that is the start of
    // C0N1.
    for (int field = 0; field < 9; ++field) {
      idStart = text.find('|', idStart) + 1;
    }
    std::string id = text.substr(idStart, text.find('|', idStart) - idStart);
    if (store(dir, text)) {
      asio::write(sock, asio::buffer("\x0bMSH|^~\\&|||||||ACK^A01|X|P|2.5\nMSA|AA|" + id + "\n\x1c\r"), ec);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_baseline <queue dir>\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  asio::io_context io;
  // Port 0 lets the system choose a free port, printed below.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::tcp::v4(), 0});
  std::printf("%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    std::thread(serve, acceptor.accept(), dir).detach();
  }
}
