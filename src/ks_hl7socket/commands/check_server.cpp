// The checks of the central server: reach, the API's answer, its clock, and the account's login.
#include <cstdlib>

#include "ks6api/btcomm.h"
#include "ks6api/session.h"
#include "ks_hl7socket/commands/checks.h"
#include "mllp/status/status_file.h"
#include "platform/probe.h"

namespace ks_hl7socket::checks {
namespace {

constexpr int64_t kClockWarnSeconds = 30;
constexpr int64_t kClockFailSeconds = 90;  // one-time codes are refused beyond this
constexpr char kOpenLogin[] = "SS_GetCurrentAuthStepDoc";

// The TCP port of an API address (http[s]://host[:port]/...).
uint16_t portOf(const std::string& url) {
  const bool tls = url.starts_with("https://");
  // Relies on the address having "://" in it; what follows, up to the first slash, is the host
  // with its optional port.
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string hostPort = rest.substr(0, rest.find('/'));
  const auto colon = hostPort.rfind(':');
  // An IPv6 host in brackets has colons of its own. If the text ends in the bracket there is no
  // port, and the scheme's default applies; if a port follows the bracket, the last colon is the
  // one before it.
  if (colon == std::string::npos || hostPort.back() == ']') {
    return tls ? 443 : 80;
  }
  return static_cast<uint16_t>(std::strtoul(hostPort.c_str() + colon + 1, nullptr, 10));
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

struct CertificateReason {
  const char* clue;  // in the HTTP client's error text (libcurl/OpenSSL, or WinHTTP's flags in the same words)
  const char* reason;
};

// Why the server's certificate was refused, when that is why the exchange failed.
std::string certificateReason(const std::string& error) {
  // Searched from the top, and the first clue found anywhere in the text wins, with case counting.
  // "expired" stands first, and its reason also covers a certificate that is not yet valid. The
  // two spellings of self-signed are both needed because OpenSSL's wording differs between its
  // versions.
  static const CertificateReason reasons[] = {
      {"expired", "the server's certificate has expired (or is not yet valid)"},
      {"not yet valid", "the server's certificate is not yet valid"},
      {"does not match target host", "the server's certificate is for another name than `host`"},
      {"no alternative certificate subject name matches", "the server's certificate is for another name than `host`"},
      {"self-signed", "the server's certificate is not from an issuer this machine trusts"},
      {"self signed", "the server's certificate is not from an issuer this machine trusts"},
      {"local issuer", "the server's certificate is not from an issuer this machine trusts"},
      {"revoked", "the server's certificate has been revoked"},
  };
  for (const CertificateReason& r : reasons) {
    if (contains(error, r.clue)) {
      return r.reason;
    }
  }
  // Empty means the failure was not about the certificate; checkApi then reports the client's
  // error as it came.
  return "";
}

bool looksLikeHtml(const std::string& body) {
  // Leading blanks are skipped and a first "<" is enough. An empty body is not taken for HTML and
  // goes on to the envelope test in checkApi.
  const auto start = body.find_first_not_of(" \t\r\n");
  return start != std::string::npos && body[start] == '<';
}

bool checkReach(const CheckEnv& env, const mllp::AccountSettings& a, const std::string& url, Lines& lines) {
  const uint16_t port = portOf(url);
  // One call does both the name lookup and the connection, within the same time limit as the HTTP
  // requests. The two failures are reported apart, because one points to the name or DNS and the
  // other to the port or a firewall.
  const platform::Reach reach = platform::ConnectWithin(a.host, port, env.http.timeout);
  if (!reach.resolved) {
    Add(lines, "server address", CheckResult::kFail, a.host + ": " + reach.error,
        "check `host` in conninfo.json and this machine's DNS settings");
    return false;
  }
  if (!reach.error.empty()) {
    Add(lines, "server address", CheckResult::kFail,
        a.host + " (" + reach.address + ") port " + std::to_string(port) + ": " + reach.error,
        "check `port` and `useTls`, and that the firewall lets this machine reach the server");
    return false;
  }
  Add(lines, "server address", CheckResult::kOk,
      a.host + " resolves to " + reach.address + ", port " + std::to_string(port) + " takes connections");
  return true;
}

// The answer to the first request of a login, which every server gives without an account.
platform::HttpReply askApi(const CheckEnv& env, const ks6api::Session& sess) {
  std::unique_ptr<platform::HttpClient> client = platform::NewHttpClient(env.http);
  // Posted through a plain HTTP client instead of the session's Login, so that status, body and
  // Date all come back: checkApi judges the body and checkClock the Date.
  return client->PostJson(sess.ApiUrl(), ks6api::PackPl(ks6api::NewParamListMap(kOpenLogin)));
}

bool checkApi(const platform::HttpReply& reply, const std::string& url, bool tls, Lines& lines) {
  // The tests go from the connection inwards: no answer, then an HTML page, then a reply without
  // the API's envelope. The first that applies gives the one line and ends the check. The HTTP
  // status is quoted in the text but does not decide anything by itself.
  if (!reply.error.empty()) {
    if (std::string reason = certificateReason(reply.error); !reason.empty()) {
      Add(lines, "server api", CheckResult::kFail, reason + " (" + reply.error + ")",
          "have the server's administrator fix the certificate; if a proxy or an inspecting firewall presents its "
          "own, have it let this server through or make its issuer trusted by this machine");
      return false;
    }
    Add(lines, "server api", CheckResult::kFail, reply.error, "check `host`, `port` and `useTls`");
    return false;
  }
  if (looksLikeHtml(reply.body)) {
    Add(lines, "server api", CheckResult::kFail,
        url + " answers with an HTML page (HTTP " + std::to_string(reply.status) + "), not the API",
        "check `prefix` (empty means kestrane) and `port`; a proxy may be answering in the server's place");
    return false;
  }
  // Only whether the reply can be taken apart matters here; the document in it is not used.
  if (auto [doc, err] = ks6api::ReplyDocOf(reply.body, nullptr); err) {
    Add(lines, "server api", CheckResult::kFail,
        url + " does not answer with the API's envelope (HTTP " + std::to_string(reply.status) + "): " + err.Text(),
        "check `prefix` and `port`: another service answers there");
    return false;
  }
  Add(lines, "server api", CheckResult::kOk, url + " answers" + (tls ? "; its certificate verifies" : ""));
  return true;
}

std::string secondsText(int64_t seconds) {
  // Seconds up to 119, then whole minutes rounded down: 119 gives "119 s" and 150 gives "2 min".
  return seconds >= 120 ? std::to_string(seconds / 60) + " min" : std::to_string(seconds) + " s";
}

void checkClock(const CheckEnv& env, const platform::HttpReply& reply, Lines& lines) {
  // A date of 0 stands for no server time; the reason given depends on whether there was an answer
  // at all.
  if (reply.date == 0) {
    Add(lines, "clock", CheckResult::kSkipped,
        reply.error.empty() ? "the server sent no Date to compare with" : "the server did not answer");
    return;
  }
  const int64_t ahead = mllp::UnixSeconds(env.now()) - reply.date;  // this machine ahead of the server
  const int64_t apart = std::llabs(ahead);
  // A difference of one second counts as agreement, because the Date header has whole seconds and
  // the reply takes time to arrive.
  const std::string text = apart <= 1 ? "this machine's clock agrees with the server's"
                                      : "this machine's clock is " + secondsText(apart) +
                                            (ahead > 0 ? " ahead of" : " behind") + " the server's";
  // Built in every case but used only for a warning or a failure, so its wording for a difference
  // of 0 does not show.
  const std::string advice = std::string("set this machine's clock ") + (ahead > 0 ? "back" : "forward") + " by " +
                             secondsText(apart) +
                             " and keep it synchronised (Windows: w32tm /resync; Linux: timedatectl set-ntp true)";
  // Both limits are exclusive: 30 s is still fine and 90 s still a warning. A clock 45 s ahead
  // warns with "45 s ahead of", and one 200 s behind fails with "3 min behind".
  if (apart > kClockFailSeconds) {
    Add(lines, "clock", CheckResult::kFail, text + ": one-time codes will be refused", advice);
  } else if (apart > kClockWarnSeconds) {
    Add(lines, "clock", CheckResult::kWarn, text, advice);
  } else {
    Add(lines, "clock", CheckResult::kOk, text);
  }
}

struct LoginAdvice {
  const char* tag;
  const char* advice;
};

std::string loginAdvice(const std::string& error) {
  static const LoginAdvice advice[] = {
      {"skjdfh", "check `user` and `pwd`"},
      {"kjhdfj", "check `user`"},
      {"nwovg", "check `domain`: a domain key, or a part of the domain's name"},
      {"rldjdm", "check `2faKey`: it must be the base32 key the server issued"},
      {"asggdd", "check `2faKey` and this machine's clock"},
  };
  for (const LoginAdvice& a : advice) {
    // The tag must stand at the very start of the error, unlike the certificate clues, which may
    // be anywhere in the text.
    if (error.starts_with(a.tag)) {
      return a.advice;
    }
  }
  return "the relay's upload checks fail the same way; the text names the step the server refused";
}

void checkLogin(const CheckEnv& env, const mllp::AccountSettings& a, Lines& lines) {
  auto sess = ks6api::NewSession(a.useTls, a.host, a.port, a.prefix, env.http);
  // kStopBefore makes the login end where a second factor would be enrolled. Without it the check
  // could change the account.
  const errs::Error err = sess->Login(a.user, a.pwd, a.domain, a.faKey, ks6api::Enrolment::kStopBefore);
  // Must come before the general error test: the request to enrol also arrives as an error and
  // would otherwise be reported as a refusal.
  if (err.Text() == ks6api::kEnrolmentAsked) {
    Add(lines, "login", CheckResult::kWarn,
        "user name and password accepted; the server asks to enrol a second factor, which the check does not do",
        "nothing to do: the relay enrols at its first upload check and keeps the key in conninfo.json");
    return;
  }
  if (err) {
    Add(lines, "login", CheckResult::kFail, "refused: " + err.Text(), loginAdvice(err.Text()));
    return;
  }
  // Ends the session the check opened. The line below reads the user, domain and version after
  // this call, so Logout has to leave them filled.
  sess->Logout();
  Add(lines, "login", CheckResult::kOk,
      "logged in as " + sess->User + " in domain " + sess->DomainName + " (server " + sess->Version + "), then out");
}

// Gives checks that did not run a line each, so their names still appear in the output. The names
// must be spelled as the checks themselves spell them.
void skip(Lines& lines, std::initializer_list<const char*> names, const std::string& why) {
  for (const char* name : names) {
    Add(lines, name, CheckResult::kSkipped, why);
  }
}

}  // namespace

void CheckServer(const CheckEnv& env, const SettingsFound& settings, Lines& lines) {
  if (!settings.accountReady) {
    skip(lines, {"server address", "server api", "clock", "login"}, "the settings file names no usable account");
    return;
  }
  const mllp::AccountSettings& a = settings.account;
  // This session serves for its address and the first request only; checkLogin opens one of its
  // own with the same settings.
  const auto sess = ks6api::NewSession(a.useTls, a.host, a.port, a.prefix, env.http);
  const std::string url = sess->ApiUrl();
  if (!checkReach(env, a, url, lines)) {
    skip(lines, {"server api", "clock", "login"}, "the server cannot be reached");
    return;
  }
  const platform::HttpReply reply = askApi(env, *sess);
  const bool apiAnswers = checkApi(reply, url, a.useTls, lines);
  // Runs even when the API check has failed, because a wrong page or a proxy's reply may still
  // carry a Date to compare with.
  checkClock(env, reply, lines);
  if (!apiAnswers) {
    skip(lines, {"login"}, "the API does not answer");
    return;
  }
  checkLogin(env, a, lines);
}

}  // namespace ks_hl7socket::checks
