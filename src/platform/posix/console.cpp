/*
 * Turns SIGINT, SIGTERM and SIGHUP into a callback on an ordinary thread. The handler writes one
 * byte into a pipe; a detached watcher blocks on the other end and runs the callback once per byte
 * read. Pipe and watcher exist before the first handler is installed, so an early signal is not
 * lost.
 */
#include "platform/consolesignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace platform {
namespace {

int wakePipe[2] = {-1, -1};

// Only async-signal-safe work here: the watcher thread does the rest.
void OnSignal(int) {
  // The write may change errno under the interrupted code, which could be about to read it.
  const int saved = errno;
  const char byte = 1;
  (void)!write(wakePipe[1], &byte, 1);
  errno = saved;
}

void Watch() {
  for (;;) {
    char byte;
    ssize_t n = read(wakePipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    consolesignal::RunCallback();
  }
}

}  // namespace

errs::Error consolesignal::InstallHandlers() {
  if (pipe(wakePipe) != 0) {
    return errs::Error::New(std::string("signal pipe: ") + std::strerror(errno));
  }
  fcntl(wakePipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(wakePipe[1], F_SETFD, FD_CLOEXEC);
  std::thread(Watch).detach();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &action, nullptr) != 0) {
      return errs::Error::New(std::string("sigaction: ") + std::strerror(errno));
    }
  }
  return errs::Error();
}

}  // namespace platform
