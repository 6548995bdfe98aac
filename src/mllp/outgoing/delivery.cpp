#include "mllp/outgoing/delivery.h"

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>

#include "cloud/ezjson/ezjson.h"
#include "ks6api/btcomm.h"
#include "ks6api/file.h"
#include "ks6api/ksdoc.h"
#include "mllp/journal/journal.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/queue_reader.h"
#include "cloud/errs/errors.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// The message file as the upload reads it: from `start` (its first bytes) when the file ended
// within them, otherwise a chunk at a time through the disk, its size asked of the disk then only.
errs::Result<ks6api::UploadSource> sourceOf(platform::Disk& disk, const fs::path& file, const std::string& start) {
  if (start.size() < journal::kMessageStartBytes) {
    return {ks6api::SourceOf(start), {}};
  }
  auto [size, err] = disk.FileSize(file);
  return {{size, [&disk, file](int64_t offset, std::span<char> into) { return disk.ReadRange(file, offset, into); }},
          err};
}

// The steps of one message that need no earlier message saved: the file's first bytes read, the
// empty document, the upload under its file token and the file's name in it. The file is
// read from first, so a message that cannot be read costs the server nothing; the journal's
// control id comes from that first read.
errs::Result<PreparedMessage> prepareFile(ks6api::DocApi& api, platform::Disk& disk, const fs::path& file,
                                          std::stop_token stop) {
  if (stop.stop_requested()) {
    return {{}, ks6api::ErrAbandoned()};
  }
  auto [start, readErr] = journal::ReadMessageStart(disk, file);
  auto [source, sourceErr] = readErr ? errs::Result<ks6api::UploadSource>{{}, readErr} : sourceOf(disk, file, start);
  if (sourceErr) {
    return {{}, errs::Error::New("4erjjd: Unable to upload file. " + sourceErr.Text())};
  }
  auto [doc, err] = api.GetDoc(ks6api::NewParamListMap("HL7_Socket_Document_Empty"));
  if (err) {
    return {{}, errs::Error::New("sdjfje: " + err.Text())};
  }
  if (!ks6api::DocIsSuccess(doc)) {
    return {{}, errs::Error::New("dkjfh: unable to get empty doc. " + ks6api::docError(doc))};
  }
  auto [token, tokenErr] = ks6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc);
  if (tokenErr || token.empty()) {
    return {{}, errs::Error::New("dkjsfh: Document is missing filetoken.")};
  }
  if (auto upErr = api.UploadFile(errs::PathText(file.filename()), source, token,
                                  "HL7_Socket_Document_Add", stop)) {
    return {{}, errs::Error::New("4erjjd: Unable to upload file. " + upErr.Text())};
  }
  if (auto setErr = ks6api::SetFieldValForDoc(doc, 0, "hl7_dc_name", errs::PathText(file.filename()))) {
    return {{}, errs::Error::New("4erjjd: Unable to set file name. " + setErr.Text())};
  }
  return {{doc, journal::ReadHeader(start).controlId}, {}};
}

// Registers a prepared message; no error means the server accepted it.
errs::Error saveFile(ks6api::DocApi& api, const ezjson::JsonMap& doc) {
  ezjson::JsonMap save = ks6api::NewParamListMap("HL7_Socket_Document_Add");
  (void)ezjson::SetIface(save, doc, {"Document"});
  auto [reply, saveErr] = api.GetDoc(save);
  if (saveErr) {
    return errs::Error::New("gfjy: " + saveErr.Text());
  }
  if (!ks6api::DocIsSuccess(reply)) {
    return errs::Error::New("kjtde: unable to save doc: " + ks6api::docError(reply));
  }
  return {};
}

// The journal's line for a message the server has just accepted.
journal::Delivered deliveredLine(const fs::path& portDir, const fs::path& file, std::string controlId,
                                 std::chrono::steady_clock::duration answeredIn) {
  return journal::Delivered{portDir.filename().string(), file.lexically_relative(FilesDir(portDir)).generic_string(),
                            std::move(controlId),
                            std::chrono::duration_cast<std::chrono::milliseconds>(answeredIn).count()};
}

// Delivers the files of one batch of the port directory `portDir` in order until they are done
// or, once the first is under way, until `deadline`; the count of accepted files and the first
// failure.
errs::Result<int64_t> deliverBatch(ks6api::DocApi& api, platform::Disk& disk, const fs::path& portDir,
                                   const PathList& files, UndeletedFiles& undeleted,
                                   const DeliveryOptions& options,
                                   std::chrono::steady_clock::time_point deadline) {
  Window window(
      [&api, &disk](const fs::path& file, std::stop_token stop) { return prepareFile(api, disk, file, stop); }, disk,
      options);
  size_t next = 0;
  int64_t count = 0;
  for (;;) {
    while (next < files.size() && (next == 0 || options.now() < deadline) && window.admit(files[next])) {
      ++next;
    }
    if (static_cast<size_t>(count) == next) {
      return {count, {}};
    }
    auto [message, err] = window.takeOldest();
    if (err) {
      return {count, err};
    }
    const auto saveStart = std::chrono::steady_clock::now();
    if (auto saveErr = saveFile(api, message.doc)) {
      return {count, saveErr};
    }
    const auto answeredIn = std::chrono::steady_clock::now() - saveStart;
    window.saved(answeredIn);
    undeleted.removeDelivered(files[count]);
    if (options.journal) {
      options.journal->Record(deliveredLine(portDir, files[count], std::move(message.controlId), answeredIn));
    }
    ++count;
  }
}

}  // namespace

PortDelivery::PortDelivery(ks6api::DocApi& api, platform::Disk& disk, fs::path batchsPath, UndeletedFiles& undeleted,
                           const DeliveryOptions& options)
    : api_(&api), disk_(&disk), path_(std::move(batchsPath)), undeleted_(&undeleted), options_(&options) {}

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
  auto [files, err] = getFirstNonEmptyMsgBatch(path_, passOver, *disk_);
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
  auto [count, batchErr] = deliverBatch(*api_, *disk_, path_, files, *undeleted_, *options_, options_->now() + options_->turn);
  if (count > 0) {
    // Still under the port's lock, so no hold or release changes the directory meanwhile.
    undeleted_->flushDeletes(files.front().parent_path());
  }
  done_ = static_cast<bool>(batchErr);
  if (batchErr) {
    failedFile_ = files[static_cast<size_t>(count)];
  }
  return {count, batchErr};
}

errs::Result<int64_t> checkPortDir(ks6api::DocApi& api, platform::Disk& disk, const fs::path& batchsPath,
                                   const DeliveryOptions& options) {
  UndeletedFiles undeleted(disk);
  return checkPortDir(api, disk, batchsPath, undeleted, options);
}

errs::Result<int64_t> checkPortDir(ks6api::DocApi& api, platform::Disk& disk, const fs::path& batchsPath,
                                   UndeletedFiles& undeleted, const DeliveryOptions& options) {
  PortDelivery port(api, disk, batchsPath, undeleted, options);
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
