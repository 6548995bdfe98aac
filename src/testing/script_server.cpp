#include "testing/script_server.h"

#include <asio.hpp>
#include <chrono>
#include <istream>

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace testing_support {

namespace {

// Generous: the interpreter may be making key pairs and certificates (tls_certs.py runs `openssl`
// a dozen times) on a loaded machine. Only a server that never announces itself waits this long.
constexpr auto kWait = std::chrono::seconds(60);

#ifdef _WIN32
// The Linux interpreter, seen from Wine; its id is not visible from here.
constexpr const char* kPython = "Z:\\usr\\bin\\python3";

bool Spawn(const std::vector<std::string>& argv, long& pid) {
  // The runtime joins the arguments with blanks, so each one travels quoted.
  std::vector<std::string> quoted;
  for (const std::string& arg : argv) {
    quoted.push_back('"' + arg + '"');
  }
  std::vector<const char*> pointers;
  for (const std::string& arg : quoted) {
    pointers.push_back(arg.c_str());
  }
  pointers.push_back(nullptr);
  pid = -1;
  return _spawnv(_P_NOWAIT, kPython, pointers.data()) != -1;
}

void Reap(long, bool) {}
#else
constexpr const char* kPython = "/usr/bin/python3";

bool Spawn(const std::vector<std::string>& argv, long& pid) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) {
    pointers.push_back(const_cast<char*>(arg.c_str()));
  }
  pointers.push_back(nullptr);
  pid_t child = -1;
  if (posix_spawn(&child, kPython, nullptr, nullptr, pointers.data(), environ) != 0) {
    return false;
  }
  pid = child;
  return true;
}

// Collects our child; `hung` means it never finished on its own and is ended first.
void Reap(long pid, bool hung) {
  if (pid <= 0) {
    return;
  }
  if (hung) {
    kill(static_cast<pid_t>(pid), SIGKILL);
  }
  waitpid(static_cast<pid_t>(pid), nullptr, 0);
}
#endif

// Runs the context until its pending operation completes or the wait is over; true when it completed.
bool RunToCompletion(asio::io_context& io, const bool& completed) {
  io.restart();
  io.run_for(kWait);
  return completed;
}

}  // namespace

struct ScriptServer::Control {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ip::tcp::socket socket{io};
  asio::streambuf input;
};

ScriptServer::ScriptServer(const std::string& script, const std::vector<std::string>& args)
    : control_(std::make_unique<Control>()) {
  std::vector<std::string> argv{kPython, script};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--control");
  argv.push_back(std::to_string(control_->acceptor.local_endpoint().port()));
  if (!Spawn(argv, pid_)) {
    error_ = "could not start " + std::string(kPython) + " " + script;
    return;
  }
  Announcements();
}

ScriptServer::~ScriptServer() { Stop(); }

void ScriptServer::Announcements() {
  bool accepted = false;
  control_->acceptor.async_accept(control_->socket, [&](const asio::error_code& ec) { accepted = !ec; });
  if (!RunToCompletion(control_->io, accepted)) {
    error_ = "the server did not connect back";
    return;
  }
  bool ready = false;
  asio::async_read_until(control_->socket, control_->input, "ready\n",
                         [&](const asio::error_code& ec, std::size_t) { ready = !ec; });
  if (!RunToCompletion(control_->io, ready)) {
    error_ = "the server did not announce itself";
    return;
  }
  std::istream lines(&control_->input);
  std::string key;
  std::string value;
  while (lines >> key && key != "ready") {
    std::getline(lines >> std::ws, value);
    announced_[key] = value;
  }
}

std::string ScriptServer::Get(const std::string& key) const {
  auto found = announced_.find(key);
  return found == announced_.end() ? std::string() : found->second;
}

void ScriptServer::Stop() {
  if (!control_) {
    return;
  }
  bool finished = false;
  if (control_->socket.is_open()) {
    asio::error_code ignored;
    // A shutdown, not a close: a later child may hold a copy of this socket.
    control_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    asio::async_read(control_->socket, control_->input,
                     [&](const asio::error_code& ec, std::size_t) { finished = ec == asio::error::eof; });
    RunToCompletion(control_->io, finished);
  }
  control_.reset();
  Reap(pid_, !finished);
  pid_ = -1;
}

std::string BesideSource(const char* sourceFile, const std::string& name) {
  std::string path(sourceFile);
  if (!path.empty() && path[0] != '/' && path[0] != '\\' && path.find(':') == std::string::npos) {
    path = std::string(KS_BUILD_DIR) + "/" + path;
  }
  for (char& c : path) {
    if (c == '\\') {
      c = '/';
    }
  }
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace testing_support
