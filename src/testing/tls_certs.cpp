#include "testing/tls_certs.h"

namespace testing_support {

TlsCerts::TlsCerts(const std::vector<std::string>& args) : script_(BesideSource(__FILE__, "tls_certs.py"), args) {}

std::filesystem::path TlsCerts::File(const std::string& name) const {
#ifdef _WIN32
  // The script's directory is a Linux path; Wine shows the Linux root as drive Z:.
  return std::filesystem::path("Z:" + script_.Get("dir")) / name;
#else
  return std::filesystem::path(script_.Get("dir")) / name;
#endif
}

}  // namespace testing_support
