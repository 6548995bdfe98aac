// Chunked file upload: Session::UploadFile (declared in session.h) announces a file with one
// File_Database_Store document, then sends its bytes as FILE_Upload_Chunk documents of at most
// `chunk_size` bytes each, base64 encoded. The caller reads the file (through its disk), so the
// upload never opens one itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "ks6api/session.h"

namespace ks6api {

// Largest number of file bytes in one chunk, and the size of the read buffer.
inline constexpr int64_t chunk_size = 204800;

// The end-of-file condition as Fill_buff reports it; its text is "EOF".
errs::Error ErrEOF();
bool IsEOF(const errs::Error& err);

// What UploadFile answers when it was asked to stop before its next request.
errs::Error ErrAbandoned();

struct FillResult {
  std::vector<uint8_t> buff;  // always buff_fixed_size bytes
  size_t actual_size = 0;     // how many bytes from its start were read
  errs::Error err;            // ErrEOF() at the end of the file, another error for a failed read
};

// Reads until the buffer is full, the file ends or a read fails.
FillResult Fill_buff(std::istream& f, size_t buff_fixed_size);

// The last path element ("\" and "/" both separate) without its extension (from its last ".").
std::string uploadFileName(std::string_view fileDir);

// ceil(size / chunk_size); 0 for an empty file.
int64_t chunkCount(int64_t fileSize);

}  // namespace ks6api
