/*
 * Sets up a session and carries its document exchanges: the parameter list is packed, posted, and
 * the reply unpacked into a document or an error. The URL is rebuilt from the session's fields for
 * every exchange, so a changed Host, Port or Prefix counts from the next one.
 */
#include "ks6api/session.h"

#include "ks6api/btcomm.h"

namespace ks6api {

namespace {
constexpr std::string_view kDefaultPort = "8080";
constexpr std::string_view kDefaultPrefix = "kestrane";
}  // namespace

std::unique_ptr<Session> NewSession(bool useTls, std::string_view host, std::string_view port, std::string_view prefix,
                                    const platform::HttpOptions& httpOptions) {
  auto sess = std::make_unique<Session>();
  sess->UseTls = useTls;
  sess->Host = std::string(host);
  sess->Port = std::string(port.empty() ? kDefaultPort : port);
  sess->Prefix = std::string(prefix.empty() ? kDefaultPrefix : prefix);
  MakeHttpClient(*sess, httpOptions);
  return sess;
}

void MakeHttpClient(Session& sess, const platform::HttpOptions& options) {
  sess.httpCln_ = platform::NewHttpClient(options);
}

std::string Session::ApiUrl() const {
  std::string url = UseTls ? "https://" : "http://";
  url += Host;
  // NewSession turns an empty port into "8080", so TLS without a given port ends up here with no
  // port in the URL, while "8443" would be kept.
  if (!Port.empty() && !(UseTls && Port == kDefaultPort)) {
    url += ":" + Port;
  }
  return url + "/" + Prefix + "/api";
}

errs::Result<ezjson::JsonMap> Session::GetDoc(const ezjson::JsonMap& paramList) {
  // A default-constructed Session has no client until MakeHttpClient is called on it.
  if (!httpCln_) {
    return {ezjson::NewMap(), errs::Error::New("session has no HTTP client")};
  }
  platform::HttpReply reply = httpCln_->PostJson(ApiUrl(), PackPl(paramList));
  if (!reply.error.empty()) {
    return {ezjson::NewMap(), errs::Error::New(reply.error)};
  }
  return UnPackBtReplyDoc(reply.body);
}

}  // namespace ks6api
