// Load generator: N messages over C connections, each waiting for its ACK before sending the next.
// Checks every ACK's MSA|AA and control id; prints messages/s and ACK latency percentiles.
#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// About 1.5 KB of HL7 with the given control id.
std::string message(const std::string& controlId) {
  std::string text = "MSH|^~\\&|LOAD|NORTH|RELAY|SOUTH|20240501120000||ADT^A01^ADT_A01|" + controlId + "|P|2.5\r";
  text += "EVN|A01|20240501120000\rPID|1||123456^^^HOSP^MR||DOE^JOHN^Q||19700101|M\r";
  while (text.size() < 1500) {
    text += "OBX|1|TX|NOTE^Free text||" + std::string(80, 'x') + "||||||F\r";
  }
  return "\x0b" + text + "\x1c\r";
}

struct Result {
  std::vector<double> latenciesMs;
  int failures = 0;
};

void sender(unsigned short port, int count, int connIndex, Result& out) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  sock.set_option(asio::ip::tcp::no_delay(true));
  std::string buf;
  for (int i = 0; i < count; ++i) {
    std::string id = "C" + std::to_string(connIndex) + "N" + std::to_string(i);
    auto start = Clock::now();
    asio::write(sock, asio::buffer(message(id)));
    std::size_t n = asio::read_until(sock, asio::dynamic_buffer(buf), "\x1c\r");
    out.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (buf.substr(0, n).find("MSA|AA|" + id + "\n") == std::string::npos) {
      ++out.failures;
    }
    buf.erase(0, n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_load <port> <messages> <connections>\n");
    return 2;
  }
  unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  int total = std::atoi(argv[2]);
  int conns = std::atoi(argv[3]);
  std::vector<Result> results(conns);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back(sender, port, total / conns, c, std::ref(results[c]));
  }
  for (std::thread& t : threads) {
    t.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  int failures = 0;
  for (const Result& r : results) {
    all.insert(all.end(), r.latenciesMs.begin(), r.latenciesMs.end());
    failures += r.failures;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  std::printf("%.0f msg/s p50 %.3f ms p99 %.3f ms bad_acks %d\n", all.size() / seconds, pct(0.5), pct(0.99), failures);
  return failures ? 1 : 0;
}
