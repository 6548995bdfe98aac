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
#include "testing/eventually.h"
#include "testing/files.h"

namespace mllp {

using testing_support::eventually;
using testing_support::readFile;
using testing_support::writeFile;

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
  (void)ezjson::SetString(m, port, {"port"});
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

}  // namespace mllp
