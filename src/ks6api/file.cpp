#include "ks6api/file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <system_error>

#include "cloud/logwriter/logger.h"
#include "ks6api/btcomm.h"
#include "ks6api/filedocs.h"

namespace ks6api {

namespace {

constexpr std::string_view kEOF = "EOF";

std::string systemErrorText(int errnum) { return std::generic_category().message(errnum); }

}  // namespace

errs::Error ErrEOF() { return errs::Error::New(std::string(kEOF)); }

errs::Error ErrAbandoned() { return errs::Error::New("upload abandoned"); }

bool IsEOF(const errs::Error& err) { return err && err.Text() == kEOF; }

FillResult Fill_buff(std::istream& f, size_t buff_fixed_size) {
  FillResult res;
  res.buff.assign(buff_fixed_size, 0);
  while (res.actual_size < buff_fixed_size) {
    errno = 0;
    f.read(reinterpret_cast<char*>(res.buff.data() + res.actual_size),
           static_cast<std::streamsize>(buff_fixed_size - res.actual_size));
    res.actual_size += static_cast<size_t>(f.gcount());
    if (f.bad() || (f.fail() && !f.eof())) {
      res.err = errs::Error::New("read: " + systemErrorText(errno != 0 ? errno : EIO));
      break;
    }
    if (f.eof()) {
      res.err = ErrEOF();
      break;
    }
  }
  return res;
}

std::string uploadFileName(std::string_view fileDir) {
  const size_t sep = fileDir.find_last_of("\\/");
  std::string_view name = sep == std::string_view::npos ? fileDir : fileDir.substr(sep + 1);
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

int64_t chunkCount(int64_t fileSize) {
  auto chunks = static_cast<int64_t>(std::floor(static_cast<double>(fileSize) / static_cast<double>(chunk_size)));
  if (fileSize > chunk_size * chunks) {
    ++chunks;
  }
  return chunks;
}

errs::Error Session::UploadFile(const std::string& fileName, std::string_view bytes, const std::string& fileToken,
                               const std::string& docID, std::stop_token stop) {
  // Read in chunks as a file would be, so the chunks and the log are those of a file upload.
  std::istringstream file{std::string(bytes)};
  const auto fileSize = static_cast<int64_t>(bytes.size());
  const int64_t totalChunks = chunkCount(fileSize);

  if (stop.stop_requested()) {
    return ErrAbandoned();
  }
  auto [announced, announceErr] = GetDoc(Upload_To_DB(Token, fileToken, fileSize, docID, uploadFileName(fileName)));
  if (announceErr) {
    return errs::Error::New("w2121a: unable to upload file to DB. " + announceErr.Text());
  }
  if (!DocIsSuccess(announced)) {
    ezjson::PrettyPrint(announced, std::cout);
    return errs::Error::New("kki11a: unable to upload file to DB.");
  }

  for (int64_t chunkNum = 1;; ++chunkNum) {
    FillResult fill = Fill_buff(file, static_cast<size_t>(chunk_size));
    if (fill.actual_size == 0 || (fill.err && !IsEOF(fill.err))) {
      if (fill.err) {
        logger::Log("Error:", fill.err.Text());
      }
      return IsEOF(fill.err) ? errs::Error() : fill.err;
    }
    if (stop.stop_requested()) {
      return ErrAbandoned();
    }
    auto [reply, chunkErr] =
        GetDoc(Chunk_param_list(Token, chunkNum, totalChunks, fill.buff, fill.actual_size, fileSize, fileToken));
    if (chunkErr) {
      return errs::Error::New("hdhej: unable to upload chunk. " + chunkErr.Text());
    }
    if (!DocIsSuccess(reply)) {
      ezjson::PrettyPrint(reply, std::cout);
      return errs::Error::New("dkjhf: unable to upload chunk.");
    }
    if (IsEOF(fill.err)) {
      return errs::Error();
    }
  }
}

}  // namespace ks6api
