// Test support: certificates and keys made by `openssl` for one test (tls_certs.py names each file),
// removed when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/script_server.h"

namespace testing_support {

class TlsCerts {
 public:
  // `args` as tls_certs.py takes them (e.g. {"--aia-port", "N"}).
  explicit TlsCerts(const std::vector<std::string>& args = {});

  // Empty once the files are made; otherwise why they are not.
  const std::string& error() const { return script_.error(); }
  // A file of the set, readable by this program on either system.
  std::filesystem::path File(const std::string& name) const;

 private:
  ScriptServer script_;
};

}  // namespace testing_support
