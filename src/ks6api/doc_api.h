// What the delivery of stored messages asks of a logged-in server session: documents, and the
// upload of a message file under a document's file token. Session is the real one; the uploader's
// tests put a server whose answers and their order they script in its place.
#pragma once

#include <stop_token>
#include <string>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"

namespace ks6api {

class DocApi {
 public:
  virtual ~DocApi() = default;

  // Sends one parameter list and answers the one document of the reply. Several tasks may call it
  // at the same time.
  virtual errs::Result<ezjson::JsonMap> GetDoc(const ezjson::JsonMap& paramList) = 0;

  // Sends one local file under `fileToken` for the document `docID`; `fileDir` is the file's path
  // as UTF-8 text. Once `stop` is requested no further request is sent, and the upload fails with
  // ErrAbandoned(). Several tasks may call it at the same time.
  virtual errs::Error UploadFile(const std::string& fileDir, const std::string& fileToken, const std::string& docID,
                                 std::stop_token stop) = 0;
};

}  // namespace ks6api
