// One connection to the central server's JSON document API: where the server is, an HTTP client
// with its own cookie store, and the identity the login dialogue learned.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"
#include "ks6api/doc_api.h"
#include "platform/http.h"

namespace ks6api {

// What the login does when the server asks to enrol a second factor: complete the enrolment (the
// relay), or stop before anything is sent for it (a set-up check, which must change nothing).
enum class Enrolment { kComplete, kStopBefore };

// The failure of a login that stopped where the server asked to enrol a second factor.
inline constexpr std::string_view kEnrolmentAsked = "enrlsk: the server asks to enrol a second factor";

class Session : public DocApi {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // "redacted" after a successful login, never the server's own authentication token.
  std::string Token;
  std::string DomainPK;
  std::string DomainName;
  std::string User;
  std::string Version;
  bool UseTls = false;
  std::string Host;
  std::string Port;
  std::string Prefix;
  // Kept for the settings' sake only: certificates are always verified against the system's
  // trusted roots, so neither of these is ever read.
  std::string LocalCaCrtFilePath;
  bool SkipCrtVerify = false;

  // http[s]://host[:port]/prefix/api; TLS with port "8080" goes to the default port 443.
  std::string ApiUrl() const;

  // Posts the parameter list in the request envelope and unpacks the one document of the reply.
  // On failure the document is an empty map (see UnPackBtReplyDoc for the one exception).
  // Once logged in, several tasks may call it at the same time: each request under way has a
  // connection of its own, and all of them carry the session's cookies.
  errs::Result<ezjson::JsonMap> GetDoc(const ezjson::JsonMap& paramList) override;

  // The server's multi-step login (login.cpp). A second-factor key issued by the server comes back
  // as the failure "set2facode:<key>", which the caller must store and never log; with
  // Enrolment::kStopBefore the login ends there with kEnrolmentAsked instead, the key unused.
  errs::Error Login(const std::string& user, const std::string& password, const std::string& domain,
                    const std::string& fa, Enrolment enrolment = Enrolment::kComplete);

  // Replaces the account's password on the server (password.cpp). `userName` is not sent.
  errs::Error ChangeUserPassword(const std::string& oldPassword, const std::string& newPassword,
                                 const std::string& userName);

  // Ends the server session; the outcome is ignored (password.cpp).
  void Logout();

  // Sends a file's bytes as an announcement and base64 chunks (file.cpp); see DocApi. Once `stop`
  // is requested no further request is sent, and the upload fails with "upload abandoned".
  errs::Error UploadFile(const std::string& fileName, const UploadSource& source, const std::string& fileToken,
                         const std::string& docID, std::stop_token stop = {}) override;
  // The same for bytes already in memory.
  errs::Error UploadFile(const std::string& fileName, std::string_view bytes, const std::string& fileToken,
                         const std::string& docID, std::stop_token stop = {}) {
    return UploadFile(fileName, SourceOf(bytes), fileToken, docID, stop);
  }

 private:
  friend void MakeHttpClient(Session& sess, const platform::HttpOptions& options);
  std::unique_ptr<platform::HttpClient> httpCln_;
};

// A new session; an empty port becomes "8080" and an empty prefix "kestrane". Nothing is sent.
// `httpOptions` lets tests shorten the 10-second limit or trust a test CA.
std::unique_ptr<Session> NewSession(bool useTls, std::string_view host, std::string_view port, std::string_view prefix,
                                    const platform::HttpOptions& httpOptions = {});

// Gives the session its HTTP client (10-second limit per exchange, cookie store of its own).
void MakeHttpClient(Session& sess, const platform::HttpOptions& options = {});

}  // namespace ks6api
