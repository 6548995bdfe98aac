/*
 * Wraps each report in a work item that spin_ runs one at a time, so both books are shared without
 * a lock. Arguments are captured by value because the item may run after the call has returned.
 * Callbacks are called from inside the item, so they hold up later reports until they return.
 */
#include "mllp/incoming/pool_task.h"

#include <asio/defer.hpp>
#include <asio/strand.hpp>
#include <utility>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/net_context.h"
#include "platform/resources.h"

namespace mllp {

pool::pool(Task spin, Clock now, std::function<void()> trim)
    : spin_(std::move(spin)), now_(std::move(now)), books_(std::make_shared<Books>(Books{{}, CapBook(std::move(trim))})) {}

void pool::run(std::function<void(Books&)> work) {
  // The item holds its own reference to the books, not to the pool, so queued work stays valid if
  // the pool is destroyed first.
  spin_([books = books_, work = std::move(work)] {
    try {
      work(*books);
    } catch (const std::exception& e) {
      logger::Log("exception in f", e.what());
    }
  });
}

void pool::ReportActivity(const std::string& id) {
  // The clock is read when the item runs, not when the report is made, so times follow the order
  // in which the table is updated.
  run([id, now = now_](Books& books) { books.table.Activity(id, now()); });
}

void pool::ReportMessage(const std::string& id) {
  run([id, now = now_](Books& books) { books.table.Message(id, now()); });
}

void pool::ReportIdle(const poolCom& com, std::function<void(pcReply)> answer) {
  run([com, answer = std::move(answer)](Books& books) { answer(books.table.Inactivity(com)); });
}

void pool::Admit(uint64_t serial, std::size_t limit, std::function<void()> displace,
                 std::function<void(bool)> answer) {
  run([=, now = now_](Books& books) { answer(books.cap.Admit(serial, limit, now(), displace)); });
}

void pool::Reserve(uint64_t serial, std::size_t bytes, std::size_t budget, std::function<void(bool)> answer) {
  run([=, now = now_](Books& books) { answer(books.cap.Reserve(serial, bytes, budget, now())); });
}

void pool::Keep(uint64_t serial, std::size_t bytes) {
  run([serial, bytes](Books& books) { books.cap.Keep(serial, bytes); });
}

void pool::MessageHeld(uint64_t serial) {
  run([serial](Books& books) { books.cap.MessageHeld(serial); });
}

void pool::MessageDone(uint64_t serial) {
  run([serial, now = now_](Books& books) { books.cap.MessageDone(serial, now()); });
}

void pool::Leave(uint64_t serial) {
  run([serial, now = now_](Books& books) { books.cap.Leave(serial, now()); });
}

std::unique_ptr<pool> newPool() {
  // The context has two threads; the strand keeps work items from overlapping and in posting
  // order.
  auto strand = asio::make_strand(NetContext());
  // Deferred, a report from a network thread runs on that thread once its handler is done, instead
  // of waking the other thread for a few instructions on every message.
  return std::make_unique<pool>([strand](std::function<void()> work) { asio::defer(strand, std::move(work)); },
                                [] { return std::chrono::steady_clock::now(); }, platform::ReleaseFreeMemory);
}

pool& Pool() {
  // Released and never deleted, so network threads still reporting while the process exits do not
  // meet a destroyed pool.
  static pool* const instance = newPool().release();
  return *instance;
}

}  // namespace mllp
