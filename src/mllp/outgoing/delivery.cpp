#include "mllp/outgoing/delivery.h"

#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/logger.h"
#include "ks6api/btcomm.h"
#include "ks6api/file.h"
#include "ks6api/ksdoc.h"
#include "mllp/store/queue_reader.h"
#include "cloud/errs/errors.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// The steps of one message that need no earlier message saved: the empty document, the upload
// under its file token and the file's name in it. The answer is the document to save.
errs::Result<ezjson::JsonMap> prepareFile(ks6api::Session& sess, const fs::path& file, std::stop_token stop) {
  if (stop.stop_requested()) {
    return {ezjson::NewMap(), ks6api::ErrAbandoned()};
  }
  auto [doc, err] = sess.GetDoc(ks6api::NewParamListMap(sess, "HL7_Socket_Document_Empty"));
  if (err) {
    return {doc, errs::Error::New("sdjfje: " + err.Text())};
  }
  if (!ks6api::DocIsSuccess(doc)) {
    return {doc, errs::Error::New("dkjfh: unable to get empty doc. " + ks6api::docError(doc))};
  }
  auto [token, tokenErr] = ks6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc);
  if (tokenErr || token.empty()) {
    return {doc, errs::Error::New("dkjsfh: Document is missing filetoken.")};
  }
  if (auto upErr = sess.UploadFile(errs::PathText(file), token, "HL7_Socket_Document_Add", stop)) {
    return {doc, errs::Error::New("4erjjd: Unable to upload file. " + upErr.Text())};
  }
  if (auto setErr = ks6api::SetFieldValForDoc(doc, 0, "hl7_dc_name", errs::PathText(file.filename()))) {
    return {doc, errs::Error::New("4erjjd: Unable to set file name. " + setErr.Text())};
  }
  return {doc, {}};
}

// Registers a prepared message; no error means the server accepted it.
errs::Error saveFile(ks6api::Session& sess, const ezjson::JsonMap& doc) {
  ezjson::JsonMap save = ks6api::NewParamListMap(sess, "HL7_Socket_Document_Add");
  (void)ezjson::SetIface(save, doc, {"Document"});
  auto [reply, saveErr] = sess.GetDoc(save);
  if (saveErr) {
    return errs::Error::New("gfjy: " + saveErr.Text());
  }
  if (!ks6api::DocIsSuccess(reply)) {
    return errs::Error::New("kjtde: unable to save doc: " + ks6api::docError(reply));
  }
  return {};
}

int64_t sizeOf(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// The messages under way, oldest first. A message that runs ahead is prepared on a thread of its
// own, which hands its result (or its exception) back through a promise; one that enters an empty
// window is prepared by the check task itself when its turn comes, so with a window of 1 no thread
// is started at all. The check task takes the messages in order and saves them. However the window
// is left, what is still being prepared is abandoned and waited for, so no request of the window
// outlives it.
class Window {
 public:
  Window(ks6api::Session& sess, const DeliveryOptions& options) : sess_(sess), options_(options) {}
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window() {
    stop_.request_stop();
    underWay_.clear();  // joins every thread, after all of them were told to stop
  }

  // Takes `file` if it fits, and starts preparing it when it runs ahead; an empty window takes any
  // file. After a quick save only an empty window takes one.
  bool admit(const fs::path& file) {
    const int64_t size = sizeOf(file);
    Message message{file, size, {}, {}};
    if (!underWay_.empty()) {
      const int64_t room = quickServer_ ? 1 : options_.window;
      if (static_cast<int64_t>(underWay_.size()) >= room || bytes_ + size > options_.windowBytes) {
        return false;
      }
      runAhead(message);
    }
    underWay_.push_back(std::move(message));
    bytes_ += size;
    return true;
  }

  // The oldest message's prepared document, once ready; the message leaves the window. An
  // exception of its preparation is thrown here, on the check task, when its turn comes.
  errs::Result<ezjson::JsonMap> takeOldest() {
    Message oldest = std::move(underWay_.front());
    underWay_.pop_front();
    bytes_ -= oldest.size;
    return oldest.prepared.valid() ? oldest.prepared.get() : prepareFile(sess_, oldest.file, stop_.get_token());
  }

  // How long the last save took to be answered.
  void saved(std::chrono::steady_clock::duration took) { quickServer_ = took <= options_.quickSave; }

 private:
  struct Message {
    fs::path file;
    int64_t size;
    // Valid once the message runs ahead on `thread`.
    std::future<errs::Result<ezjson::JsonMap>> prepared;
    std::jthread thread;
  };

  void runAhead(Message& message) {
    std::promise<errs::Result<ezjson::JsonMap>> promise;
    message.prepared = promise.get_future();
    message.thread = std::jthread(
        [&sess = sess_, file = message.file, stop = stop_.get_token(), promise = std::move(promise)]() mutable {
          try {
            promise.set_value(prepareFile(sess, file, stop));
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
  }


  ks6api::Session& sess_;
  const DeliveryOptions options_;
  // Tells the preparations under way to send nothing more.
  std::stop_source stop_;
  std::deque<Message> underWay_;
  int64_t bytes_ = 0;
  bool quickServer_ = false;  // the last save was quick: run ahead no further
};

// Delivers the files of one batch in order until they are done or, once the first is under way,
// until `deadline`; the count of accepted files and the first failure.
errs::Result<int64_t> deliverBatch(ks6api::Session& sess, const PathList& files, UndeletedFiles& undeleted,
                                   const DeliveryOptions& options,
                                   std::chrono::steady_clock::time_point deadline) {
  Window window(sess, options);
  size_t next = 0;
  int64_t count = 0;
  for (;;) {
    while (next < files.size() && (next == 0 || options.now() < deadline) && window.admit(files[next])) {
      ++next;
    }
    if (static_cast<size_t>(count) == next) {
      return {count, {}};
    }
    auto [doc, err] = window.takeOldest();
    if (err) {
      return {count, err};
    }
    const auto saveStart = std::chrono::steady_clock::now();
    if (auto saveErr = saveFile(sess, doc)) {
      return {count, saveErr};
    }
    window.saved(std::chrono::steady_clock::now() - saveStart);
    undeleted.removeDelivered(files[count]);
    ++count;
  }
}

}  // namespace

void UndeletedFiles::removeDelivered(const fs::path& file) {
  if (errs::Error err = disk_->Remove(file)) {
    kept_.insert(file);
    logger::Log("wkd7pe",
                "Message delivered but its file could not be deleted; it is not sent again while the relay runs:",
                errs::PathText(file) + ":", err.Text());
  }
}

bool UndeletedFiles::passOver(const fs::path& file) {
  auto it = kept_.find(file);
  if (it == kept_.end()) {
    return false;
  }
  if (!disk_->Remove(file)) {
    kept_.erase(it);
  }
  return true;
}

void UndeletedFiles::forgetGone() {
  std::erase_if(kept_, [](const fs::path& file) {
    std::error_code ec;
    return !fs::exists(file, ec) && !ec;
  });
}

std::optional<int64_t> uploadWindowOf(const ezjson::Value& value) {
  auto [window, err] = ezjson::IfaceToInt(value);
  if (err || window < 1 || window > kMaxUploadWindow) {
    return std::nullopt;
  }
  return window;
}

DeliveryOptions deliveryOptions(const ezjson::JsonMap& settings, DeliveryOptions defaults) {
  DeliveryOptions options = std::move(defaults);
  auto [value, absent] = ezjson::GetInterface(settings, {"uploadWindow"});
  if (absent) {
    return options;
  }
  std::optional<int64_t> window = uploadWindowOf(value);
  if (!window) {
    logger::Log("w8ndq3", "setting uploadWindow ignored, the default", options.window,
                "is used: it must be a whole number from 1 to", kMaxUploadWindow);
    return options;
  }
  options.window = *window;
  return options;
}

PortDelivery::PortDelivery(ks6api::Session& sess, fs::path batchsPath, UndeletedFiles& undeleted,
                           const DeliveryOptions& options)
    : sess_(&sess), path_(std::move(batchsPath)), undeleted_(&undeleted), options_(&options) {}

errs::Result<int64_t> PortDelivery::takeTurn() {
  failedFile_.clear();
  std::unique_ptr<platform::FileLock> lock;
  if (options_->portLock) {
    errs::Error lockErr;
    std::tie(lock, lockErr) = LockPort(*options_->portLock, path_);
    if (lockErr || !lock) {
      done_ = true;
      return {0, errs::Error::New("hqlk4d: " + (lockErr ? lockErr.Text() : "the port stayed locked by a hold or release"))};
    }
  }
  const PassOver passOver = [this](const fs::path& file) { return undeleted_->passOver(file); };
  // Listed afresh at each turn: the batcher may have added files, and an emptied batch is pruned.
  auto [files, err] = getFirstNonEmptyMsgBatch(path_, passOver);
  const bool first = !lookedUp_;
  lookedUp_ = true;
  if (err) {
    done_ = true;
    return {0, errs::Error::New((first ? "nbskjk: " : "dgshj: ") + err.Text())};
  }
  if (files.empty()) {
    done_ = true;
    return {0, {}};
  }
  auto [count, batchErr] = deliverBatch(*sess_, files, *undeleted_, *options_, options_->now() + options_->turn);
  done_ = static_cast<bool>(batchErr);
  if (batchErr) {
    failedFile_ = files[static_cast<size_t>(count)];
  }
  return {count, batchErr};
}

errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const fs::path& batchsPath,
                                   const DeliveryOptions& options) {
  UndeletedFiles undeleted;
  return checkPortDir(sess, batchsPath, undeleted, options);
}

errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const fs::path& batchsPath, UndeletedFiles& undeleted,
                                   const DeliveryOptions& options) {
  PortDelivery port(sess, batchsPath, undeleted, options);
  int64_t count = 0;
  while (!port.done()) {
    auto [delivered, err] = port.takeTurn();
    count += delivered;
    if (err) {
      return {count, err};
    }
  }
  return {count, {}};
}

}  // namespace mllp
