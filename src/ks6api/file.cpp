/*
 * Uploads a file as one announcement followed by numbered chunks, sending each request only after
 * the one before it was answered with success. The bytes pass through readChunk into a single
 * buffer that is reused from chunk to chunk. The first failed read, failed request, unsuccessful
 * reply or noticed stop ends the upload with an error; nothing is retried, and chunks already sent
 * are not withdrawn.
 */
#include "ks6api/file.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "ks6api/btcomm.h"
#include "ks6api/filedocs.h"

namespace ks6api {

namespace {

// Fills `into` with the source's bytes from `offset`; an error when a read fails or the source ends
// before `into` is full.
errs::Error readChunk(const UploadSource& source, int64_t offset, std::span<char> into) {
  size_t got = 0;
  // One read may give fewer bytes than asked for, so the rest is asked for again: after 200000 of
  // 204800 bytes, the next read wants 4800 at `offset` + 200000.
  while (got < into.size()) {
    auto [n, err] = source.read(offset + static_cast<int64_t>(got), into.subspan(got));
    if (err) {
      return err;
    }
    // The source ended before the size it stated. Without this check the loop would ask for the
    // same bytes for ever.
    if (n == 0) {
      return errs::Error::New("read: the file ends at byte " + std::to_string(offset + static_cast<int64_t>(got)) +
                              " of " + std::to_string(source.size));
    }
    got += n;
  }
  return errs::Error();
}

}  // namespace

errs::Error ErrAbandoned() { return errs::Error::New("upload abandoned"); }

std::string uploadFileName(std::string_view fileDir) {
  const size_t sep = fileDir.find_last_of("\\/");
  std::string_view name = sep == std::string_view::npos ? fileDir : fileDir.substr(sep + 1);
  // Searched only after the folders are cut off, so a dot in a folder name does no harm:
  // "/v1.2/readme" gives "readme". Only the last extension goes, so "a.tar.gz" gives "a.tar", and
  // ".profile" gives an empty name.
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

int64_t chunkCount(int64_t fileSize) {
  // Rounds down, then adds one if bytes are left over: 204800 gives 1, while 204801 gives 1 and
  // then 2.
  auto chunks = static_cast<int64_t>(std::floor(static_cast<double>(fileSize) / static_cast<double>(chunk_size)));
  if (fileSize > chunk_size * chunks) {
    ++chunks;
  }
  return chunks;
}

errs::Error Session::UploadFile(const std::string& fileName, const UploadSource& source, const std::string& fileToken,
                               const std::string& docID, std::stop_token stop) {
  const int64_t totalChunks = chunkCount(source.size);
  if (stop.stop_requested()) {
    return ErrAbandoned();
  }
  auto [announced, announceErr] =
      GetDoc(Upload_To_DB(Token, fileToken, source.size, docID, uploadFileName(fileName)));
  if (announceErr) {
    return errs::Error::New("w2121a: unable to upload file to DB. " + announceErr.Text());
  }
  if (!DocIsSuccess(announced)) {
    ezjson::PrettyPrint(announced, std::cout);
    return errs::Error::New("kki11a: unable to upload file to DB.");
  }
  // No larger than the file itself when that is smaller than a chunk. An empty file gets an empty
  // buffer and skips the loop, so only its announcement is sent.
  std::vector<char> chunk(static_cast<size_t>(std::min(source.size, chunk_size)));
  for (int64_t chunkNum = 1; chunkNum <= totalChunks; ++chunkNum) {
    const int64_t offset = (chunkNum - 1) * chunk_size;
    // Only the last chunk can be shorter: 500000 bytes make 3 chunks, the third at offset 409600
    // with 90400 bytes.
    const auto length = static_cast<size_t>(std::min(chunk_size, source.size - offset));
    if (errs::Error err = readChunk(source, offset, std::span(chunk).first(length))) {
      logger::Log("Error:", err.Text());
      return err;
    }
    // Asked again after the read, so that a stop requested while reading keeps this chunk from
    // being sent.
    if (stop.stop_requested()) {
      return ErrAbandoned();
    }
    auto [reply, chunkErr] =
        GetDoc(Chunk_param_list(Token, chunkNum, totalChunks,
                                std::span(reinterpret_cast<const uint8_t*>(chunk.data()), length), length,
                                source.size, fileToken));
    if (chunkErr) {
      return errs::Error::New("hdhej: unable to upload chunk. " + chunkErr.Text());
    }
    if (!DocIsSuccess(reply)) {
      ezjson::PrettyPrint(reply, std::cout);
      return errs::Error::New("dkjhf: unable to upload chunk.");
    }
  }
  // A file that fills its last chunk (or is empty) is found ended by one more read, which the log
  // tells as "EOF".
  if (source.size % chunk_size == 0) {
    logger::Log("Error:", "EOF");
  }
  return errs::Error();
}

}  // namespace ks6api
