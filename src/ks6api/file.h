// Chunked file upload: Session::UploadFile (declared in session.h) announces a file with one
// File_Database_Store document, then sends its bytes as FILE_Upload_Chunk documents of at most
// `chunk_size` bytes each, base64 encoded, read one chunk at a time from the caller's source (which
// reads through its disk), so the upload never opens a file itself nor holds a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "ks6api/session.h"

namespace ks6api {

// Largest number of file bytes in one chunk, and the size of the read buffer.
inline constexpr int64_t chunk_size = 204800;

// What UploadFile answers when it was asked to stop before its next request.
errs::Error ErrAbandoned();

// The last path element ("\" and "/" both separate) without its extension (from its last ".").
std::string uploadFileName(std::string_view fileDir);

// ceil(size / chunk_size); 0 for an empty file.
int64_t chunkCount(int64_t fileSize);

}  // namespace ks6api
