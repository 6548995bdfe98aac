/*
 * Keeps one row per connection id and decides, at an idle report, whether that connection may
 * stay. Eviction only removes the row: the connection learns of it at its own next idle report,
 * when its id is not found.
 */
#include "mllp/incoming/pool.h"

#include "cloud/key/key.h"

namespace mllp {

poolCom newPoolCom() { return poolCom{key::New(6), errs::Error(), false}; }

std::optional<std::string> oldestConn(const PoolTable& table) {
  const poolItem* oldest = nullptr;
  for (const auto& [id, item] : table) {
    if (!oldest || item.lastActivity < oldest->lastActivity) {
      oldest = &item;
    }
  }
  if (!oldest) {
    return std::nullopt;
  }
  return oldest->id;
}

void enforceMaxConns(PoolTable& table, std::size_t limit) {
  while (table.size() > limit) {
    // Size above limit means the table is not empty, so there is an id to dereference. It is a
    // copy, not a reference into the erased item.
    table.erase(*oldestConn(table));
  }
}

void PoolBook::Activity(const std::string& id, std::chrono::steady_clock::time_point now) {
  // An existing row keeps its message count; an evicted id starts again at 0.
  auto [it, added] = table_.try_emplace(id, poolItem{id, now, 0});
  it->second.lastActivity = now;
}

void PoolBook::Message(const std::string& id, std::chrono::steady_clock::time_point now) {
  auto [it, added] = table_.try_emplace(id, poolItem{id, now, 0});
  it->second.lastActivity = now;
  ++it->second.messages;
}

pcReply PoolBook::Inactivity(const poolCom& com) {
  enforceMaxConns(table_, kMaxConns);
  auto it = table_.find(com.id);
  if (it == table_.end()) {
    return {true, "connection limit exceeded"};
  }
  if (com.ended || (com.err && com.err.Text() == "EOF")) {
    table_.erase(it);
    return {true, com.err.Text()};
  }
  return {};
}

}  // namespace mllp
