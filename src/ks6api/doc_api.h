// What the delivery of stored messages asks of a logged-in server session: documents, and the
// upload of a message file under a document's file token. Session is the real one; the uploader's
// tests put a server whose answers and their order they script in its place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"

namespace ks6api {

// A file's bytes as an upload reads them, one chunk after another, so that no upload holds a whole
// file: its size, and a read of its bytes from an offset into `into` (fewer only where it ends).
struct UploadSource {
  int64_t size = 0;
  std::function<errs::Result<size_t>(int64_t offset, std::span<char> into)> read;
};

// Bytes already in memory as an upload source; they must outlive it.
inline UploadSource SourceOf(std::string_view bytes) {
  return {static_cast<int64_t>(bytes.size()), [bytes](int64_t offset, std::span<char> into) {
            const std::string_view rest = bytes.substr(std::min(bytes.size(), static_cast<size_t>(offset)));
            const size_t n = std::min(rest.size(), into.size());
            std::copy_n(rest.data(), n, into.data());
            return errs::Result<size_t>{n, errs::Error()};
          }};
}

class DocApi {
 public:
  virtual ~DocApi() = default;

  // Sends one parameter list and answers the one document of the reply. Several tasks may call it
  // at the same time.
  virtual errs::Result<ezjson::JsonMap> GetDoc(const ezjson::JsonMap& paramList) = 0;

  // Sends a file's bytes, read from `source` as they are sent, under `fileToken` for the document
  // `docID`; `fileName` is the file's path or name as UTF-8 text, of which the server is told the
  // last element. Once `stop` is requested no further request is sent, and the upload fails with
  // ErrAbandoned(). Several tasks may call it at the same time.
  virtual errs::Error UploadFile(const std::string& fileName, const UploadSource& source,
                                 const std::string& fileToken, const std::string& docID, std::stop_token stop) = 0;
};

}  // namespace ks6api
