#include "mllp/outgoing/delivery.h"

#include <string>
#include <system_error>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/logger.h"
#include "ks6api/btcomm.h"
#include "ks6api/ksdoc.h"
#include "mllp/outgoing/scan.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Sends one message file and registers it; deletes nothing. No error means the server accepted it.
errs::Error deliverFile(ks6api::Session& sess, const fs::path& file) {
  auto [doc, err] = sess.GetDoc(ks6api::NewParamListMap(sess, "HL7_Socket_Document_Empty"));
  if (err) {
    return errs::Error::New("sdjfje: " + err.Text());
  }
  if (!ks6api::DocIsSuccess(doc)) {
    return errs::Error::New("dkjfh: unable to get empty doc. " + ks6api::docError(doc));
  }
  auto [token, tokenErr] = ks6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc);
  if (tokenErr || token.empty()) {
    return errs::Error::New("dkjsfh: Document is missing filetoken.");
  }
  // UploadFile makes its path back from this text, so the native narrow form round-trips.
  if (auto upErr = sess.UploadFile(file.string(), token, "HL7_Socket_Document_Add")) {
    return errs::Error::New("4erjjd: Unable to upload file. " + upErr.Text());
  }
  if (auto setErr = ks6api::SetFieldValForDoc(doc, 0, "hl7_dc_name", utf8(file.filename()))) {
    return errs::Error::New("4erjjd: Unable to set file name. " + setErr.Text());
  }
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

}  // namespace

std::error_code removeFromDisk(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  return ec;
}

void UndeletedFiles::removeDelivered(const fs::path& file) {
  if (std::error_code ec = removeFile_(file)) {
    kept_.insert(file);
    logger::Log("wkd7pe",
                "Message delivered but its file could not be deleted; it is not sent again while the relay runs:",
                utf8(file) + ":", ec.message());
  }
}

bool UndeletedFiles::passOver(const fs::path& file) {
  auto it = kept_.find(file);
  if (it == kept_.end()) {
    return false;
  }
  if (!removeFile_(file)) {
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

errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const fs::path& batchsPath) {
  UndeletedFiles undeleted;
  return checkPortDir(sess, batchsPath, undeleted);
}

errs::Result<int64_t> checkPortDir(ks6api::Session& sess, const fs::path& batchsPath, UndeletedFiles& undeleted) {
  const PassOver passOver = [&undeleted](const fs::path& file) { return undeleted.passOver(file); };
  auto [first, firstErr] = getFirstNonEmptyMsgBatch(batchsPath, passOver);
  if (firstErr) {
    return {0, errs::Error::New("nbskjk: " + firstErr.Text())};
  }
  if (first.empty()) {
    return {0, {}};
  }
  int64_t count = 0;
  for (;;) {
    // Listed afresh each time: the batcher may have added files, and the emptied batch is pruned.
    auto [files, err] = getFirstNonEmptyMsgBatch(batchsPath, passOver);
    if (err) {
      return {count, errs::Error::New("dgshj: " + err.Text())};
    }
    if (files.empty()) {
      return {count, {}};
    }
    for (const fs::path& file : files) {
      if (auto deliverErr = deliverFile(sess, file)) {
        return {count, deliverErr};
      }
      ++count;
      undeleted.removeDelivered(file);
    }
  }
}

}  // namespace mllp
