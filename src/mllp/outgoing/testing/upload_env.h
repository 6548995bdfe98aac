// Test support for the uploader: queue files, a settings file aimed at the fake central server,
// and what that server ended up holding.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "ks6api/testing/fake_server.h"

namespace mllp {

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Message texts of every byte value and of a size that takes two upload chunks.
inline std::string bigMessage(size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(static_cast<char>(i * 7 % 256));
  }
  return text;
}

// The settings of an account the fake server knows, aimed at the server's port.
inline ezjson::JsonMap accountSettings(const std::string& port) {
  auto m = ezjson::DecodeStr(R"({"user": "relay", "pwd": "secret", "domain": "", "host": "127.0.0.1",
                                 "prefix": "kestrane", "useTls": false, "2faKey": "", "skipAck": false})")
               .first;
  ezjson::SetString(m, port, {"port"});
  return m;
}

inline void writeSettings(const std::filesystem::path& file, const ezjson::JsonMap& m) {
  writeFile(file, ezjson::Byteify(m, true).first);
}

struct savedDoc {
  std::string name;
  std::string bytes;
};

// The HL7 socket documents the server accepted, in order, each with the bytes uploaded for it.
inline std::vector<savedDoc> savedDocs(ks6api_testing::FakeServer& server) {
  std::vector<savedDoc> docs;
  for (const ezjson::JsonMap& d : ezjson::GetArrayOfMaps(server.State(), {"hl7Docs"}).first) {
    docs.push_back({ezjson::GetString(d, {"name"}).first, server.File(ezjson::GetString(d, {"token"}).first)});
  }
  return docs;
}

inline size_t countOf(const std::vector<std::string>& ids, const std::string& id) {
  return static_cast<size_t>(std::count(ids.begin(), ids.end(), id));
}

// Waits up to ten seconds for `done` to hold.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace mllp
