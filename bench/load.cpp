// Load generator: N messages over C connections, each waiting for its ACK before sending the next.
// Checks every ACK's MSA|AA and control id; prints messages/s and ACK latency percentiles.
// "tls" sends inside TLS over connections opened once; "handshakes" makes N TLS connections that
// each end after their handshake (a fresh session every time) and prints handshakes/s.
#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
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

enum class Mode { kPlain, kTls, kHandshakes };

template <class Stream>
void exchange(Stream& stream, int count, int connIndex, Result& out) {
  std::string buf;
  for (int i = 0; i < count; ++i) {
    std::string id = std::string("C").append(std::to_string(connIndex)).append("N").append(std::to_string(i));
    auto start = Clock::now();
    asio::write(stream, asio::buffer(message(id)));
    std::size_t n = asio::read_until(stream, asio::dynamic_buffer(buf), "\x1c\r");
    out.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (buf.substr(0, n).find("MSA|AA|" + id + "\n") == std::string::npos) {
      ++out.failures;
    }
    buf.erase(0, n);
  }
}

// One client context for every sender, made on first use: making one costs about a millisecond of
// CPU, which at 200 connections would slow the senders' start more than the receiver under test.
// The server's certificate is not checked: this measures the cost of TLS, not trust.
asio::ssl::context& tlsContext() {
  static asio::ssl::context* tls = [] {
    auto* made = new asio::ssl::context(asio::ssl::context::tls_client);
    made->set_options(SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(made->native_handle(), SSL_SESS_CACHE_OFF);
    return made;
  }();
  return *tls;
}

void sender(unsigned short port, int count, int connIndex, Mode mode, Result& out) {
  asio::io_context io;
  for (int round = 0; round < (mode == Mode::kHandshakes ? count : 1); ++round) {
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    sock.set_option(asio::ip::tcp::no_delay(true));
    if (mode == Mode::kPlain) {
      exchange(sock, count, connIndex, out);
      continue;
    }
    asio::ssl::stream<asio::ip::tcp::socket&> stream(sock, tlsContext());
    auto start = Clock::now();
    stream.handshake(asio::ssl::stream_base::client);
    if (mode == Mode::kTls) {
      exchange(stream, count, connIndex, out);
    } else {
      out.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
}

Mode modeOf(int argc, char** argv) {
  std::string_view name = argc > 4 ? argv[4] : "plain";
  return name == "tls" ? Mode::kTls : name == "handshakes" ? Mode::kHandshakes : Mode::kPlain;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bench_load <port> <messages> <connections> [plain|tls|handshakes]\n");
    return 2;
  }
  unsigned short port = static_cast<unsigned short>(std::atoi(argv[1]));
  int total = std::atoi(argv[2]);
  int conns = std::atoi(argv[3]);
  Mode mode = modeOf(argc, argv);
  std::vector<Result> results(conns);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back(sender, port, total / conns, c, mode, std::ref(results[c]));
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
  const char* unit = mode == Mode::kHandshakes ? "handshakes/s" : "msg/s";
  std::printf("%.0f %s p50 %.3f ms p99 %.3f ms bad_acks %d\n", all.size() / seconds, unit, pct(0.5), pct(0.99), failures);
  return failures ? 1 : 0;
}
