// A server for the delivery's tests whose every answer, and the order of the answers, the test
// decides: no network, no timers. It stands where a logged-in ks6api::Session stands (DocApi).
//
// Each request of a message's delivery passes two steps, just before it reaches the server and
// just after its answer; `at` is called at each, on the task that makes the request, and may block
// to make the requests of different tasks meet in the order the test wants (waitUntil), or act on
// the queue at that exact point. `script` decides each answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ks6api/doc_api.h"

namespace mllp::testing {

// The requests of one message's delivery, in the order it makes them.
enum class Request { kEmpty, kUpload, kSave };

enum class Step { kBeforeEmpty, kAfterEmpty, kBeforeUpload, kAfterUpload, kBeforeSave, kAfterSave };

const char* RequestName(Request request);
const char* StepName(Step step);

// What the server answers one request.
struct Answer {
  enum class Kind {
    kAccept,
    kRefuse,        // a document whose "Success" is false, `text` its "documentError"
    kBreak,         // the exchange fails with `text`, as a lost connection does
    kUntilStopped,  // an upload that goes on until the delivery abandons it
  };
  Kind kind = Kind::kAccept;
  std::string text;
};

// One request as the server saw it.
struct Seen {
  Request request;
  // The message's file name. An empty document names no message: it gets the name of the message
  // that the same task uploads next, once it does ("" until then, or for good).
  std::string file;
  // Arrival and answer on one count for all requests (from 1); 0: not answered yet.
  int64_t arrived = 0;
  int64_t answered = 0;
  bool accepted = false;
};

class ScriptedApi : public ks6api::DocApi {
 public:
  // Decides the answer to a request: its kind, its message's file name ("" for an empty document)
  // and its number among the requests of its kind (from 1). Every request is accepted by default.
  std::function<Answer(Request, const std::string& file, int nth)> script = [](Request, const std::string&, int) {
    return Answer{};
  };
  // Called at each step with the message's file name ("" at the steps of an empty document).
  std::function<void(Step, const std::string& file)> at = [](Step, const std::string&) {};

  errs::Result<ezjson::JsonMap> GetDoc(const ezjson::JsonMap& paramList) override;
  errs::Error UploadFile(const std::string& fileName, const ks6api::UploadSource& source, const std::string& fileToken,
                         const std::string& docID, std::stop_token stop) override;

  // Blocks until `done` holds for the requests seen so far, or 10 seconds have passed; answers
  // whether it held. For `at`, to wait for another task's request.
  bool waitUntil(const std::function<bool(const std::vector<Seen>&)>& done);

  // Every request that reached the server, in order of arrival.
  std::vector<Seen> seen() const;
  // The requests of one kind, in order of arrival.
  std::vector<Seen> seen(Request request) const;
  // The files of the accepted saves, in order.
  std::vector<std::string> saved() const;
  // The bytes each accepted save stands for (those uploaded under its token), in order.
  std::vector<std::string> savedBytes() const;
  // The most requests under way at the same time, and how many are under way now.
  int mostAtOnce() const;
  int underWay() const;

 private:
  // Records the request's arrival and decides its answer; the index of its record.
  size_t arrive(Request request, const std::string& file, Answer& answer);
  void answered(size_t index, bool accepted);
  errs::Result<ezjson::JsonMap> emptyDocument();
  errs::Result<ezjson::JsonMap> save(const ezjson::JsonMap& paramList);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Seen> seen_;
  std::map<Request, int> counts_;
  int64_t clock_ = 0;
  int underWay_ = 0;
  int mostAtOnce_ = 0;
  // The empty document each task asked for last and has not yet uploaded under.
  std::map<std::thread::id, size_t> emptyOf_;
  struct Upload {
    std::string file;
    std::string bytes;
  };
  // What was uploaded under each token, once the upload was accepted.
  std::map<std::string, Upload> uploads_;
  std::vector<std::string> savedBytes_;
};

}  // namespace mllp::testing
