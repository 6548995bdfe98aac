// Test support: the fake central server (fake_server.py beside this file), started for one test
// and ended when the object goes. Knobs and the state dump are described at the top of the script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "ks6api/session.h"
#include "platform/http.h"
#include "testing/script_server.h"

namespace ks6api_testing {

inline const std::string kFakeServerScript = testing_support::BesideSource(__FILE__, "fake_server.py");

class FakeServer {
 public:
  // `configJson` holds the knobs the server starts with. They travel through the control route,
  // not the command line, whose quoting differs under Wine. The control routes are reached over
  // plain HTTP on the server's inspection port, so a TLS server takes knobs too, and the test's own
  // requests never ride on (or take away) a connection that a session keeps alive.
  explicit FakeServer(const std::string& configJson = "{}", bool tls = false)
      : process_(kFakeServerScript, tls ? std::vector<std::string>{"--tls"} : std::vector<std::string>{}),
        control_(platform::NewHttpClient()) {
    if (Ready()) {
      Config(configJson);
    }
  }

  bool Ready() const { return process_.error().empty() && !Port().empty(); }
  std::string Port() const { return process_.Get("port"); }
  // The PEM file of the certificate a TLS server presents (self-signed, for 127.0.0.1).
  std::string CaFile() const { return process_.Get("ca"); }

  // A session aimed at this server; `options` may shorten the time limit.
  std::unique_ptr<ks6api::Session> NewSession(bool tls = false, const platform::HttpOptions& options = {}) const {
    return ks6api::NewSession(tls, "127.0.0.1", Port(), "kestrane", options);
  }

  // Merges the knobs over the current ones.
  void Config(const std::string& json) { Control("config", json); }

  // Forgets requests, sessions, uploads and documents; the knobs stay.
  void Reset() { Control("reset", "{}"); }

  // The server's record of what it received (see the script's header).
  ezjson::JsonMap State() { return ezjson::DecodeStr(Control("state", "{}")).first; }

  // The reassembled bytes uploaded under `token`.
  std::string File(const std::string& token) { return Control("file", "{\"token\": \"" + token + "\"}"); }

  // The "docId" of every API request so far, in order.
  std::vector<std::string> DocIds() {
    std::vector<std::string> ids;
    for (const ezjson::JsonMap& req : ezjson::GetArrayOfMaps(State(), {"requests"}).first) {
      ids.push_back(ezjson::GetString(req, {"docId"}).first);
    }
    return ids;
  }

 private:
  std::string Control(const std::string& route, const std::string& body) {
    std::string port = process_.Get("inspect");
    return control_->PostJson("http://127.0.0.1:" + (port.empty() ? Port() : port) + "/_fake/" + route, body).body;
  }

  testing_support::ScriptServer process_;
  std::unique_ptr<platform::HttpClient> control_;
};

}  // namespace ks6api_testing
