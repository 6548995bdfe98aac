/*
 * Turns the files of a port's TLS directory into credentials, takes them again when the files
 * change, and opens and ends TLS on single connections. Open() and Current() both load through
 * load(), which remembers the stamp of the files it is about to read; Current() compares that
 * stamp with a fresh one. startTls() gives the connection a session made from the credentials and
 * runs handshake(), which carries bytes between session and socket with readOnce() and
 * writeWire(). closeTls() queues the closing bytes in that session and sends them.
 */
#include "mllp/incoming/tls_port.h"

#include <chrono>
#include <system_error>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/connection.h"
#include "mllp/incoming/stream.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// The identity is required; the password is used when present, and so is the client bundle unless
// the port already checks clients.
platform::TlsFiles tlsFiles(const fs::path& dir, bool clientCAsRequired) {
  std::error_code ec;
  platform::TlsFiles files{dir / kTlsIdentity, dir / kTlsPassword, dir / kTlsClientCAs};
  if (!fs::exists(files.password, ec)) {
    files.password.clear();
  }
  // When clients must be checked, the path stays even though the file is missing, so that loading
  // fails on it instead of yielding credentials that check nobody.
  if (!clientCAsRequired && !fs::exists(files.clientCAs, ec)) {
    files.clientCAs.clear();
  }
  return files;
}

// A file whose size cannot be read gives "-", so a file that appears or vanishes changes the stamp
// as an edit does.
std::string fileStamp(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) {
    return "-";
  }
  auto written = fs::last_write_time(file, ec).time_since_epoch().count();
  return std::to_string(size) + "@" + std::to_string(written);
}

std::string failureText(const std::string& text) {
  return text == "EOF" ? "the client closed the connection" : text;
}

void logAgreed(const Connection& c) {
  platform::TlsPeer peer = c.tls->Peer();
  std::string client = peer.subject.empty() ? "" : " client " + peer.subject;
  logger::Log("tlsagr", "TLS", peer.version, peer.cipher + client, "socket id", c.com.id);
}

}  // namespace

std::pair<TlsPort, std::string> TlsPort::Open(const fs::path& portDir,
                                              std::function<void(platform::TlsIdentityFacts)> loaded) {
  TlsPort port;
  port.onLoad_ = std::move(loaded);
  std::error_code ec;
  if (!fs::exists(portDir / kTlsDir, ec)) {
    return {std::move(port), ""};
  }
  port.dir_ = portDir / kTlsDir;
  std::string err = port.load();
  if (err.empty() && !port.verifiesClients_) {
    logger::Log("tlsany", "TLS port", portDir.filename().string(), "accepts any client: no", kTlsClientCAs);
  }
  return {std::move(port), err};
}

std::string TlsPort::load() {
  // Stamped before the files are read: a file replaced during the load differs from this stamp and
  // is read again at the next Current(). It is kept on failure too, or files that fail would be
  // loaded and logged for each new connection.
  loaded_ = stamp();
  platform::TlsLoaded got = platform::LoadTlsCredentials(tlsFiles(*dir_, verifiesClients_));
  for (const std::string& note : got.notes) {
    logger::Log("tlsnte", "TLS", note);
  }
  if (got.error.empty()) {
    creds_ = std::move(got.creds);
    verifiesClients_ = verifiesClients_ || platform::VerifiesClients(*creds_);
    if (onLoad_) {
      onLoad_(platform::DescribeTlsIdentity(*creds_));
    }
  }
  return got.error;
}

TlsPort::Stamp TlsPort::stamp() const {
  return {fileStamp(*dir_ / kTlsIdentity), fileStamp(*dir_ / kTlsPassword), fileStamp(*dir_ / kTlsClientCAs)};
}

std::shared_ptr<const platform::TlsCredentials> TlsPort::Current() {
  if (dir_ && stamp() != loaded_) {
    if (std::string err = load(); !err.empty()) {
      logger::Log("tlsrlf", "TLS files not taken, the ones in use stay:", err);
    } else {
      logger::Log("tlsrld", "TLS files taken for new connections:", dir_->parent_path().filename().string());
    }
  }
  return creds_;
}

asio::awaitable<bool> startTls(std::shared_ptr<Connection> c, std::shared_ptr<const platform::TlsCredentials> creds) {
  if (!creds) {
    co_return true;
  }
  c->tls = platform::NewTlsSession(std::move(creds));
  co_return co_await handshake(std::move(c));
}

asio::awaitable<void> closeTls(std::shared_ptr<Connection> c) {
  if (!c->tls) {
    co_return;
  }
  c->tls->Close();
  if (c->tls->HasOutgoing()) {
    co_await writeWire(c, c->tls->TakeOutgoing());
  }
}

asio::awaitable<bool> handshake(std::shared_ptr<Connection> c) {
  const auto deadline = steady_clock::now() + c->options.timings.readDeadline;
  std::string why;
  for (;;) {
    // Sent before a failure is reported too: the client learns the reason from the alert.
    if (c->tls->HasOutgoing() && !co_await writeWire(c, c->tls->TakeOutgoing())) {
      why = "the client took no bytes";
      break;
    }
    if (c->tls->Established()) {
      logAgreed(*c);
      co_return true;
    }
    if (!c->tls->Failure().empty()) {
      why = failureText(c->tls->Failure());
      break;
    }
    // Checked between reads, so the last wait can overrun: with a deadline of 300 ms and a byte
    // wait of 100 ms, a silent client is dropped after roughly 300 to 400 ms.
    if (steady_clock::now() > deadline) {
      why = "not finished within the read deadline";
      break;
    }
    ReadAttempt got = co_await readOnce(c);
    bool waitedOut = got.err.Text().find("timeout") != std::string::npos;
    // A time-out just goes round again until the deadline. A failure of the session itself also
    // goes round, so that its alert is sent and its own text is logged instead of the read's.
    if (got.err && !waitedOut && c->tls->Failure().empty()) {
      why = failureText(got.err.Text());
      break;
    }
  }
  logger::Log("tlshsf", "TLS handshake failed:", why, "socket id", c->com.id);
  co_return false;
}

}  // namespace mllp
