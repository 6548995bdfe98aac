#include "cloud/logwriter/logwriter.h"

#include <atomic>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/logwriter/logfile.h"
#include "cloud/mailbox/mailbox.h"
#include "cloud/logwriter/printer.h"

namespace logwriter {
namespace {

using Clock = std::chrono::steady_clock;
using Reply = std::promise<errs::Error>;

struct bytePacket {
  std::string b;
  Reply c;
};
struct closePacket {
  Reply c;
};
struct flushPacket {
  Reply c;
};
struct flushResult {
  errs::Error err;
};
using Request = std::variant<bytePacket, closePacket, flushPacket, flushResult>;

// A request that finds the serving task gone gets the answer the task would have given a closed
// writer, so no caller ever waits for a task that will not come back.
void answerLate(Request& r) {
  if (auto* p = std::get_if<bytePacket>(&r)) {
    p->c.set_value(errs::Error::New("Log File is closed."));
  } else if (auto* p = std::get_if<closePacket>(&r)) {
    p->c.set_value(errs::Error::New("Log writer is closed"));
  } else if (auto* p = std::get_if<flushPacket>(&r)) {
    p->c.set_value({});
  }
}

// A Flush caller, answered with the first error among the flushes it waited for.
struct FlushWaiter {
  Reply c;
  errs::Error firstErr;
};

}  // namespace

class LogWriter::Impl {
 public:
  Impl(LogTarget target, bool echoFmt, Options opts)
      : target_(std::move(target)),
        echoFmt_(echoFmt),
        opts_(std::move(opts)),
        printer_(opts_.print),
        servThread_([this] { serv(); }) {}

  ~Impl() {
    (void)Close();  // already closed is the only failure
    servThread_.join();
  }

  errs::Result<size_t> Write(std::string_view b) {
    if (closed_) {
      return {0, errs::Error::New("Log writer is closed")};
    }
    Reply c;
    std::future<errs::Error> answer = c.get_future();
    mailbox_.Post(bytePacket{std::string(b), std::move(c)});
    return {b.size(), answer.get()};
  }

  errs::Error Close() {
    if (closed_) {
      return errs::Error::New("Log writer is closed");
    }
    Reply c;
    std::future<errs::Error> answer = c.get_future();
    mailbox_.Post(closePacket{std::move(c)});
    return answer.get();
  }

  errs::Error Flush() {
    Reply c;
    std::future<errs::Error> answer = c.get_future();
    mailbox_.Post(flushPacket{std::move(c)});
    errs::Error err = answer.get();
    printer_.Sync();
    return err;
  }

 private:
  void serv() {
    (void)pruneDir(target_.dir, target_.prefix);  // as for a new day's file: logging goes on
    Clock::time_point nextTick = Clock::now() + opts_.flushPeriod;
    while (!ended_) {
      if (Clock::now() >= nextTick) {
        onTick();
        // A late tick is not made up for, as with any ticker that drops missed ticks.
        nextTick += opts_.flushPeriod;
        if (nextTick <= Clock::now()) {
          nextTick = Clock::now() + opts_.flushPeriod;
        }
        continue;
      }
      if (std::optional<Request> r = mailbox_.TakeUntil(nextTick)) {
        std::visit([this](auto& packet) { on(packet); }, *r);
      }
    }
    mailbox_.Shut();
    for (Request& r : mailbox_.TakeAll()) {
      answerLate(r);
    }
  }

  void on(bytePacket& p) {
    if (closed_) {
      p.c.set_value(errs::Error::New("Log File is closed."));
      return;
    }
    if (p.b.empty()) {
      p.c.set_value({});
      return;
    }
    std::string copy = crlf(p.b);
    if (echoFmt_) {
      printer_.Print(copy);
    }
    pending_.push_back(std::move(copy));
    p.c.set_value({});
  }

  void onTick() {
    if (!writing_ && !pending_.empty()) {
      startFlush();
    }
  }

  void on(closePacket& p) {
    if (closed_) {
      p.c.set_value(errs::Error::New("Log writer is closed"));
      return;
    }
    closed_ = true;
    p.c.set_value({});
    if (!writing_) {
      if (pending_.empty()) {
        ended_ = true;
      } else {
        startFlush();
      }
    }
  }

  void on(flushPacket& p) {
    if (writing_) {
      nextWaiters_.push_back({std::move(p.c), {}});
    } else if (pending_.empty()) {
      p.c.set_value({});
    } else {
      startFlush();
      flushWaiters_.push_back({std::move(p.c), {}});
    }
  }

  void on(flushResult& r) {
    flushTask_.join();
    writing_ = false;
    if (r.err) {
      printer_.Print("Unable to write to log file: " + r.err.Text() + "\n");
    }
    for (FlushWaiter& w : flushWaiters_) {
      w.c.set_value(w.firstErr ? w.firstErr : r.err);
    }
    flushWaiters_ = std::exchange(nextWaiters_, {});
    for (FlushWaiter& w : flushWaiters_) {
      if (!w.firstErr) {
        w.firstErr = r.err;
      }
    }
    // Waiting callers, and a closed writer that wants to end, need the rest now, not at the next tick.
    if (!pending_.empty() && (closed_ || !flushWaiters_.empty())) {
      startFlush();
    } else {
      for (FlushWaiter& w : flushWaiters_) {
        w.c.set_value(w.firstErr);
      }
      flushWaiters_.clear();
    }
    if (closed_ && !writing_) {
      ended_ = true;
    }
  }

  // The flush task owns the lines handed to it; the serving task keeps collecting meanwhile.
  void startFlush() {
    writing_ = true;
    flushTask_ = std::thread([this, lines = std::exchange(pending_, {})] {
      errs::Error err;
      try {
        const std::chrono::system_clock::time_point when = opts_.now();
        followZone(when);
        err = writeToFile(target_, when, lines);
      } catch (const std::exception& e) {
        err = errs::Error::New(std::string("exception in writeToFile: ") + e.what());
      }
      mailbox_.Post(flushResult{std::move(err)});
    });
  }

  // Run by the flush task: a new local day is when the zone is read afresh.
  void followZone(std::chrono::system_clock::time_point when) {
    std::string day = dayFileName(target_.prefix, when);
    if (!day_.empty() && day != day_) {
      opts_.reloadZone();
      day = dayFileName(target_.prefix, when);
    }
    day_ = std::move(day);
  }

  const LogTarget target_;
  const bool echoFmt_;
  const Options opts_;
  // Written only by the serving task; read by callers to refuse work early.
  std::atomic<bool> closed_{false};
  Printer printer_;
  mailbox::Mailbox<Request> mailbox_{answerLate};

  // The serving task's own state, touched by no other thread.
  std::vector<std::string> pending_;
  bool writing_ = false;
  bool ended_ = false;
  std::thread flushTask_;
  std::vector<FlushWaiter> flushWaiters_;  // answered when the running flush ends
  std::vector<FlushWaiter> nextWaiters_;   // arrived during the running flush; need the next one too
  // The file name of the last flush: the flush tasks' own, one task at a time.
  std::string day_;

  std::thread servThread_;  // last, so it starts after everything it uses
};

LogWriter::LogWriter(std::filesystem::path dir, std::string prefix, bool echoFmt, std::string appNameAndVersion,
                     Options opts)
    : impl_(std::make_unique<Impl>(LogTarget{std::move(dir), std::move(prefix), std::move(appNameAndVersion)}, echoFmt,
                                   std::move(opts))) {}

LogWriter::~LogWriter() = default;

errs::Result<size_t> LogWriter::Write(std::string_view b) { return impl_->Write(b); }

errs::Error LogWriter::Close() { return impl_->Close(); }

errs::Error LogWriter::Flush() { return impl_->Flush(); }

std::shared_ptr<LogWriter> NewLogWriter(std::filesystem::path dir, std::string prefix, bool echoFmt,
                                        std::string appNameAndVersion, Options opts) {
  return std::make_shared<LogWriter>(std::move(dir), std::move(prefix), echoFmt, std::move(appNameAndVersion),
                                     std::move(opts));
}

namespace {

class WriterOutput : public logger::Output {
 public:
  explicit WriterOutput(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  // A line or flush the writer refuses has nowhere else to be reported.
  void Write(std::string_view line) override { writer_->Write(line); }
  void Flush() override { (void)writer_->Flush(); }

 private:
  std::shared_ptr<LogWriter> writer_;
};

}  // namespace

std::shared_ptr<logger::Output> LoggerOutput(std::shared_ptr<LogWriter> writer) {
  return std::make_shared<WriterOutput>(std::move(writer));
}

}  // namespace logwriter
