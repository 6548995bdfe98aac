#include "mllp/incoming/pool_task.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <utility>

#include "cloud/logwriter/logger.h"
#include "mllp/incoming/net_context.h"

namespace mllp {

pool::pool(Task spin, Clock now) : spin_(std::move(spin)), now_(std::move(now)), book_(std::make_shared<PoolBook>()) {}

void pool::run(std::function<void(PoolBook&)> work) {
  spin_([book = book_, work = std::move(work)] {
    try {
      work(*book);
    } catch (const std::exception& e) {
      logger::Log("exception in f", e.what());
    }
  });
}

void pool::ReportActivity(const std::string& id) {
  run([id, now = now_](PoolBook& book) { book.Activity(id, now()); });
}

void pool::ReportMessage(const std::string& id) {
  run([id, now = now_](PoolBook& book) { book.Message(id, now()); });
}

void pool::ReportIdle(const poolCom& com, std::function<void(pcReply)> answer) {
  run([com, answer = std::move(answer)](PoolBook& book) { answer(book.Inactivity(com)); });
}

std::unique_ptr<pool> newPool() {
  auto strand = asio::make_strand(NetContext());
  return std::make_unique<pool>([strand](std::function<void()> work) { asio::post(strand, std::move(work)); },
                                [] { return std::chrono::steady_clock::now(); });
}

pool& Pool() {
  static pool* const instance = newPool().release();
  return *instance;
}

}  // namespace mllp
