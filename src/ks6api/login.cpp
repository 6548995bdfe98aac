/*
 * Carries out the login as a fixed series of stages, each of which fetches the current form, fills
 * it in, submits it and reads the next step from the reply. The token from the opening reply is
 * sent with each later request. Second factor, user notice and domain choice run only when the
 * reply names them, each at most once and in that order. A stage returns either the new current
 * reply or an error with its own prefix, which ends the login. The session's fields are filled in
 * after the last check.
 */
#include "ks6api/login.h"

#include "ks6api/btcomm.h"
#include "ks6api/ksdoc.h"
#include "ks6api/lowercase.h"
#include "ks6api/session.h"
#include "ks6api/totp.h"

namespace ks6api {

namespace {

constexpr std::string_view kGetStep = "SS_GetCurrentAuthStepDoc";
constexpr std::string_view kSaveStep = "SS_SaveCurrentAuthStepDoc";

errs::Error fail(std::string text) { return errs::Error::New(std::move(text)); }

// The login's exchanges, all carrying the dialogue's authentication token.
class Dialogue {
 public:
  Dialogue(Session& sess, std::string token) : sess_(sess), token_(std::move(token)) {}

  errs::Result<ezjson::JsonMap> fetch() { return sess_.GetDoc(stepList(kGetStep, true)); }
  // Leaves out "FromAPI". The domain list and the final session facts are requested this way,
  // whereas the forms to be filled in are fetched with the flag.
  errs::Result<ezjson::JsonMap> fetchPlain() { return sess_.GetDoc(stepList(kGetStep, false)); }
  errs::Result<ezjson::JsonMap> submit(const ezjson::JsonMap& doc) {
    auto pl = stepList(kSaveStep, true);
    (*pl)["Document"] = doc;
    return sess_.GetDoc(pl);
  }
  // Sends the choice as a "DomainPK" parameter, with no "Document" and no "FromAPI", unlike the
  // other submissions.
  errs::Result<ezjson::JsonMap> submitDomain(const std::string& domainPK) {
    auto pl = stepList(kSaveStep, false);
    SetParam(pl, "DomainPK", domainPK);
    return sess_.GetDoc(pl);
  }

 private:
  // Starts a new parameter list for each request, so a "Document" or "DomainPK" added to one does
  // not carry over to the next.
  ezjson::JsonMap stepList(std::string_view docId, bool fromApi) {
    auto pl = NewParamListMap(docId);
    SetParam(pl, "RecordPK", token_);
    if (fromApi) {
      SetParam(pl, "FromAPI", true);
    }
    return pl;
  }

  Session& sess_;
  const std::string token_;
};

// Stage 4: answers a second-factor request. Returns the new current document, or the failure
// (which is "set2facode:<key>" when the server has just issued a key, or kEnrolmentAsked when the
// enrolment is not to be made).
errs::Result<ezjson::JsonMap> secondFactor(Dialogue& dlg, const std::string& fa, Enrolment enrolment) {
  // Exchange errors are not examined here: they leave an empty document, which is not a success.
  ezjson::JsonMap doc = dlg.fetch().first;
  if (!DocIsSuccess(doc)) {
    return {nullptr, fail("sghgfh: Next doc error: " + docError(doc))};
  }
  // The second value is the read error, so "no error" means that the form holds a key as text. A
  // missing column or a null means that no key was issued, and the configured key is used further
  // down.
  auto [issuedKey, noIssuedKey] = StrFieldFromDoc(0, "manualCode", doc);
  // This test has to come before the code is made and submitted. At this point the form has only
  // been fetched, so stopping here submits nothing for the enrolment.
  if (!noIssuedKey && enrolment == Enrolment::kStopBefore) {
    return {nullptr, fail(std::string(kEnrolmentAsked))};
  }
  if (!noIssuedKey) {
    auto [code, codeErr] = getHOTPToken(issuedKey);
    if (codeErr) {
      return {nullptr, fail("mnjskf: " + codeErr.Text())};
    }
    if (auto err = SetFieldValForDoc(doc, 0, "authCode", code)) {
      return {nullptr, fail("djdjfj: " + err.Text())};
    }
    // The reply is dropped, so the issued key is returned whatever became of the submission. Login
    // therefore ends with an error even here, and the caller needs the key from its text to log in
    // again with it as `fa`.
    dlg.submit(doc);
    return {nullptr, fail("set2facode:" + issuedKey)};
  }
  // Reached only when the form brought no key, so the code is made from the configured one. A key
  // that cannot be decoded fails here, before anything is submitted.
  auto [code, codeErr] = getHOTPToken(fa);
  if (codeErr) {
    return {nullptr, fail("rldjdm: " + codeErr.Text())};
  }
  if (auto err = SetFieldValForDoc(doc, 0, "authCode", code)) {
    return {nullptr, fail("klskjd: " + err.Text())};
  }
  ezjson::JsonMap reply = dlg.submit(doc).first;
  if (!DocIsSuccess(reply)) {
    return {nullptr, fail("asggdd: Internal auth error: " + docError(reply))};
  }
  return {reply, errs::Error()};
}

// Stage 5: acknowledges a user notice by sending its document back unchanged.
errs::Result<ezjson::JsonMap> userNotice(Dialogue& dlg) {
  ezjson::JsonMap notice = dlg.fetch().first;
  if (!DocIsSuccess(notice)) {
    return {nullptr, fail("sghgfh: Next doc error: " + docError(notice))};
  }
  ezjson::JsonMap reply = dlg.submit(notice).first;
  if (!DocIsSuccess(reply)) {
    return {nullptr, fail("asggdd: Internal auth error: " + docError(reply))};
  }
  return {reply, errs::Error()};
}

// Stage 6: picks the domain from the offered list.
errs::Result<ezjson::JsonMap> chooseDomain(Dialogue& dlg, const std::string& domain) {
  // A failed exchange has no message of its own: without a record count the search finds nothing,
  // and the stage reports that the domain was not found.
  ezjson::JsonMap list = dlg.fetchPlain().first;
  const std::string domainPK = searchForDomainKeyOrPhrase(list, domain);
  if (domainPK.empty()) {
    return {nullptr, fail("nwovg: The requested domain was not found.")};
  }
  ezjson::JsonMap reply = dlg.submitDomain(domainPK).first;
  if (!DocIsSuccess(reply)) {
    return {nullptr, fail("3hswi: Unable to select domain: " + docError(reply))};
  }
  return {reply, errs::Error()};
}

}  // namespace

std::string NextStep(const ezjson::JsonMap& replyDoc) {
  // "Error" stands in for a step that cannot be read, so callers can test for it like any other
  // step name.
  auto [step, err] = ezjson::GetString(replyDoc, {"CustomObject", "NextStep"});
  return err ? "Error" : step;
}

std::string searchForDomainKeyOrPhrase(const ezjson::JsonMap& domainListDoc, const std::string& pkOrPhrase) {
  const std::string wanted = toLowerUnicode(pkOrPhrase);
  // Without "filteredRecords" no row is examined, even if "Rows" is filled.
  for (int64_t i = 0; i < ezjson::GetInt(domainListDoc, {"filteredRecords"}).first; ++i) {
    const std::string key = toLowerUnicode(StrFieldFromDoc(i, "DomainPK", domainListDoc).first);
    // Key and name are tested row by row, so an earlier row whose name contains the phrase wins
    // over a later row whose key equals it.
    if (key == wanted) {
      return key;
    }
    const std::string name = toLowerUnicode(StrFieldFromDoc(i, "DomainName", domainListDoc).first);
    // An empty phrase is contained in every name, so with no domain configured the first row is
    // taken, provided its key is not empty.
    if (name.find(wanted) != std::string::npos) {
      return key;
    }
  }
  return "";
}

errs::Error Session::Login(const std::string& user, const std::string& password, const std::string& domain,
                           const std::string& fa, Enrolment enrolment) {
  // Stage 1: open the dialogue and learn its token.
  auto [opened, openErr] = GetDoc(NewParamListMap(kGetStep));
  if (openErr) {
    return fail("eiw8f: " + openErr.Text());
  }
  if (!DocIsSuccess(opened)) {
    return fail("eihbdn: unable to initiate login: " + docError(opened));
  }
  auto [token, tokenErr] = StrFieldFromDoc(0, "authToken", opened);
  if (tokenErr) {
    return fail("jhwdjk: " + tokenErr.Text());
  }
  // A null or missing token has already failed above as not being text; this catches one that is
  // text but empty, which would leave later requests without a usable "RecordPK".
  if (token.empty()) {
    return fail("swjebv: Auth token was not returned");
  }
  Dialogue dlg(*this, token);

  // Stage 2: user name.
  if (auto err = SetFieldValForDoc(opened, 0, "user", user)) {
    return fail("eu4vnm: " + err.Text());
  }
  // The opening reply doubles as the user-name form: it goes back whole, with only "user" changed,
  // and no separate fetch is made.
  auto [userReply, userErr] = dlg.submit(opened);
  if (userErr) {
    return fail("9oigi: " + userErr.Text());
  }
  if (!DocIsSuccess(userReply)) {
    return fail("kjhdfj: Error subbmitting user name: " + docError(userReply));
  }

  // Stage 3: password. A refused password may come back inside a successful reply.
  auto [pwdForm, pwdFetchErr] = dlg.fetch();
  if (pwdFetchErr) {
    return fail("euxcm: " + pwdFetchErr.Text());
  }
  if (!DocIsSuccess(pwdForm)) {
    return fail("nfbnf: Next doc error: " + docError(pwdForm));
  }
  (void)SetFieldValForDoc(pwdForm, 0, "pwd", password);  // a form without the field is sent as it is
  ezjson::JsonMap current = dlg.submit(pwdForm).first;
  if (!DocIsSuccess(current)) {
    return fail("skjgfd: Next doc error: " + docError(current));
  }
  // The entire reply is searched as text, so the message is found wherever in the document it
  // appears. This must come before the next step is read, because the reply has already passed the
  // success test.
  if (ezjson::Byteify(current, true).first.find("Invalid username or password") != std::string::npos) {
    return fail("skjdfh: Invalid username or password supplied");
  }

  // Stage 4: second factor.
  std::string step = NextStep(current);
  if (step == "UserName" || step == "Error") {
    return fail("jjwnmsw: Unexpected login step");
  }
  // The step name is compared letter for letter with the server's value. Changing the spelling
  // here would skip the second factor, and the login would then stop at stage 7 with an unexpected
  // step.
  if (step == "SetupInernalAuth2") {
    auto [next, err] = secondFactor(dlg, fa, enrolment);
    if (err) {
      return err;
    }
    current = next;
  }

  // Stage 5: user notice.
  step = NextStep(current);
  if (step == "UserName" || step == "Error") {
    return fail("jhjkfy: Unexpected login step: " + step);
  }
  if (step == "UserNoticeAcknowledgment") {
    auto [next, err] = userNotice(dlg);
    if (err) {
      return err;
    }
    current = next;
  }

  // Stage 6: domain.
  if (NextStep(current) == "GetDomain") {
    auto [next, err] = chooseDomain(dlg, domain);
    if (err) {
      return err;
    }
    current = next;
  }

  // Stage 7: the session facts.
  step = NextStep(current);
  // Any step not handled above ends here, including a known one out of turn: a second factor asked
  // for after the user notice is refused, as stage 4 is already past.
  if (step != "LoginStep") {
    return fail("jhkljj: Unexpected login step: " + step);
  }
  ezjson::JsonMap facts = dlg.fetchPlain().first;
  if (!DocIsSuccess(facts)) {
    return fail("sdjdho: Unable to finalize login: " + docError(facts));
  }
  // These are the only assignments Login makes to the session's fields, so an earlier failure
  // leaves them as they were. Read errors of the single facts are ignored, and a missing one does
  // not fail the login.
  Token = "redacted";
  DomainName = ezjson::GetString(facts, {"CustomObject", "DomainName"}).first;
  DomainPK = ezjson::GetString(facts, {"CustomObject", "DomainPK"}).first;
  User = ezjson::GetString(facts, {"CustomObject", "User"}).first;
  Version = ezjson::GetString(facts, {"version"}).first;
  return errs::Error();
}

}  // namespace ks6api
