/*
 * Plays the server's side of a delivery in memory. Each request that reaches it is recorded by
 * arrive, which also fetches the scripted answer, and closed by answered; the `at` steps lie
 * outside that pair. A token ties the three requests together: emptyDocument hands it out,
 * UploadFile stores the bytes under it, and save accepts only a file uploaded under it. One mutex
 * guards the records, and the test's `script` and `at` run without it, so they may block or query
 * this object.
 */
#include "mllp/outgoing/testing/scripted_api.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "ks6api/file.h"
#include "ks6api/ksdoc.h"

namespace mllp::testing {
namespace {

// Bounds waitUntil, so that an order of requests that never comes about gives false instead of
// hanging the test.
constexpr auto kLongestWait = std::chrono::seconds(10);

// A refusal is a well-formed reply: callers return it with an empty error, unlike a broken
// exchange, which carries an error and an empty map.
ezjson::JsonMap refusal(const std::string& text) {
  auto doc = ezjson::NewMap();
  (*doc)["Success"] = false;
  (*doc)["documentError"] = text;
  return doc;
}

// The empty HL7 socket document, its name still blank, as the server hands it out.
ezjson::JsonMap emptyHl7Document(const std::string& token) {
  auto doc = ezjson::DecodeStr(R"({"T>": "jDocument", "Success": true,
      "Columns": [{"columnName": "hl7_dc_name_token"}, {"columnName": "hl7_dc_name"}], "Rows": [["", ""]]})")
                 .first;
  (void)ks6api::SetFieldValForDoc(doc, 0, "hl7_dc_name_token", token);
  return doc;
}

}  // namespace

const char* RequestName(Request request) {
  switch (request) {
    case Request::kEmpty: return "empty document";
    case Request::kUpload: return "upload";
    case Request::kSave: return "save";
  }
  return "?";
}

const char* StepName(Step step) {
  switch (step) {
    case Step::kBeforeEmpty: return "before the empty document";
    case Step::kAfterEmpty: return "after the empty document";
    case Step::kBeforeUpload: return "before the upload";
    case Step::kAfterUpload: return "after the upload";
    case Step::kBeforeSave: return "before the save";
    case Step::kAfterSave: return "after the save";
  }
  return "?";
}

// The returned index stays valid for answered because records are only ever appended.
size_t ScriptedApi::arrive(Request request, const std::string& file, Answer& answer) {
  int nth = 0;
  {
    std::lock_guard lock(mu_);
    nth = ++counts_[request];
  }
  // Called without the lock, as a script may itself wait for or read other requests. Requests of
  // one kind racing here can therefore be recorded in another order than their `nth`.
  answer = script(request, file, nth);
  std::lock_guard lock(mu_);
  seen_.push_back(Seen{request, file, ++clock_, 0, false});
  mostAtOnce_ = std::max(mostAtOnce_, ++underWay_);
  changed_.notify_all();
  return seen_.size() - 1;
}

// Arrivals and answers draw on the same clock, so overlap can be read from the numbers: two
// requests arriving at 1 and 2 and answered at 3 and 4 were under way together.
void ScriptedApi::answered(size_t index, bool accepted) {
  std::lock_guard lock(mu_);
  seen_[index].answered = ++clock_;
  seen_[index].accepted = accepted;
  --underWay_;
  changed_.notify_all();
}

errs::Result<ezjson::JsonMap> ScriptedApi::GetDoc(const ezjson::JsonMap& paramList) {
  const std::string docId = ezjson::GetString(paramList, {"params", "requestedDocumentID"}).first;
  if (docId == "HL7_Socket_Document_Empty") {
    return emptyDocument();
  }
  if (docId == "HL7_Socket_Document_Add") {
    return save(paramList);
  }
  return {ezjson::NewMap(), errs::Error::New("the scripted server knows no document " + docId)};
}

errs::Result<ezjson::JsonMap> ScriptedApi::emptyDocument() {
  at(Step::kBeforeEmpty, "");
  Answer answer;
  const size_t index = arrive(Request::kEmpty, "", answer);
  // The record's index makes the token unique: the first request of all gets "token0", and an
  // empty document asked for as the fourth request gets "token3".
  const std::string token = "token" + std::to_string(index);
  {
    // The request names no file, so the record is remembered by thread until UploadFile on the
    // same thread supplies the name.
    std::lock_guard lock(mu_);
    emptyOf_[std::this_thread::get_id()] = index;
  }
  errs::Result<ezjson::JsonMap> reply{emptyHl7Document(token), {}};
  if (answer.kind == Answer::Kind::kRefuse) {
    reply = {refusal(answer.text), {}};
  } else if (answer.kind == Answer::Kind::kBreak) {
    reply = {ezjson::NewMap(), errs::Error::New(answer.text)};
  }
  answered(index, answer.kind == Answer::Kind::kAccept);
  at(Step::kAfterEmpty, "");
  return reply;
}

errs::Error ScriptedApi::UploadFile(const std::string& fileName, const ks6api::UploadSource& source,
                                    const std::string& fileToken, const std::string& /*docID*/,
                                    std::stop_token stop) {
  const std::string file = std::filesystem::path(std::u8string(fileName.begin(), fileName.end())).filename().string();
  {
    // Done before the stop check, so the empty document gets its file name even if the upload is
    // then abandoned. Erasing the entry keeps a later upload on this thread from renaming the old
    // record.
    std::lock_guard lock(mu_);
    if (auto it = emptyOf_.find(std::this_thread::get_id()); it != emptyOf_.end()) {
      seen_[it->second].file = file;
      emptyOf_.erase(it);
    }
  }
  at(Step::kBeforeUpload, file);
  // An upload stopped at this point never reaches the server: it leaves no record, uses up no
  // `nth`, and its after-upload step is not called.
  if (stop.stop_requested()) {
    return ks6api::ErrAbandoned();
  }
  Answer answer;
  const size_t index = arrive(Request::kUpload, file, answer);
  errs::Error err;
  if (answer.kind == Answer::Kind::kUntilStopped) {
    // The predicate is never true, so notifications do not end the wait; only the stop request
    // does. The lock must be gone before answered runs, which takes the same mutex.
    std::unique_lock lock(mu_);
    changed_.wait(lock, stop, [] { return false; });
    err = ks6api::ErrAbandoned();
  } else if (answer.kind != Answer::Kind::kAccept) {
    err = errs::Error::New(answer.text);
  } else {
    // The whole file, read as the real upload reads it, so that a failing read fails the upload.
    std::string bytes(static_cast<size_t>(source.size), '\0');
    auto [n, readErr] = source.read(0, bytes);
    // Keeps only the bytes really read, so a short read shows up in savedBytes instead of being
    // padded with zeros.
    bytes.resize(n);
    if (readErr) {
      err = readErr;
    } else {
      std::lock_guard lock(mu_);
      uploads_[fileToken] = Upload{file, std::move(bytes)};
    }
  }
  answered(index, !err);
  at(Step::kAfterUpload, file);
  return err;
}

errs::Result<ezjson::JsonMap> ScriptedApi::save(const ezjson::JsonMap& paramList) {
  const ezjson::JsonMap doc = ezjson::GetMap(paramList, {"Document"}).first;
  const std::string file = ks6api::StrFieldFromDoc(0, "hl7_dc_name", doc).first;
  const std::string token = ks6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
  at(Step::kBeforeSave, file);
  Answer answer;
  const size_t index = arrive(Request::kSave, file, answer);
  {
    // Checks the delivery itself: a save the script would accept is refused when its token has no
    // upload or one of another file. A scripted refusal or break keeps its own text.
    std::lock_guard lock(mu_);
    auto it = uploads_.find(token);
    if (it == uploads_.end() || it->second.file != file) {
      if (answer.kind == Answer::Kind::kAccept) {
        answer = Answer{Answer::Kind::kRefuse, "no upload of " + file + " under the document's token"};
      }
    } else if (answer.kind == Answer::Kind::kAccept) {
      savedBytes_.push_back(it->second.bytes);
    }
  }
  errs::Result<ezjson::JsonMap> reply{ezjson::DecodeStr(R"({"Success": true})").first, {}};
  if (answer.kind == Answer::Kind::kRefuse) {
    reply = {refusal(answer.text), {}};
  } else if (answer.kind != Answer::Kind::kAccept) {
    reply = {ezjson::NewMap(), errs::Error::New(answer.text)};
  }
  answered(index, answer.kind == Answer::Kind::kAccept);
  at(Step::kAfterSave, file);
  return reply;
}

// `done` runs with the mutex held and must look only at the vector it is given; calling seen() or
// saved() from it would lock the same mutex again.
bool ScriptedApi::waitUntil(const std::function<bool(const std::vector<Seen>&)>& done) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kLongestWait, [&] { return done(seen_); });
}

std::vector<Seen> ScriptedApi::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Filters a copy taken under the lock, so the lock is not held while the loop runs.
std::vector<Seen> ScriptedApi::seen(Request request) const {
  std::vector<Seen> some;
  for (const Seen& s : seen()) {
    if (s.request == request) {
      some.push_back(s);
    }
  }
  return some;
}

std::vector<std::string> ScriptedApi::saved() const {
  std::vector<std::string> files;
  for (const Seen& s : seen(Request::kSave)) {
    if (s.accepted) {
      files.push_back(s.file);
    }
  }
  return files;
}

std::vector<std::string> ScriptedApi::savedBytes() const {
  std::lock_guard lock(mu_);
  return savedBytes_;
}

int ScriptedApi::mostAtOnce() const {
  std::lock_guard lock(mu_);
  return mostAtOnce_;
}

int ScriptedApi::underWay() const {
  std::lock_guard lock(mu_);
  return underWay_;
}

}  // namespace mllp::testing
