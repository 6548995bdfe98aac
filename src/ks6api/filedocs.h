// The two documents of the chunked upload and their parameter lists. Each builder returns fresh
// maps, so documents never share parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cloud/ezjson/ezjson.h"

namespace ks6api {

// File_Database_Store: announces the file under its token.
ezjson::JsonMap Upload_To_DB(const std::string& sess_id, const std::string& file_token, int64_t file_size,
                             const std::string& docID, const std::string& fileName);
ezjson::JsonMap file_upload_db(const std::string& file_token, int64_t file_size, const std::string& docID,
                               const std::string& fileName);
ezjson::MapList mk_upload_cols();
ezjson::List mk_upload_rows(const std::string& file_token, int64_t file_size, const std::string& docID,
                            const std::string& fileName);

// FILE_Upload_Chunk: one chunk, numbered from 1, carrying the first data_len bytes of data.
ezjson::JsonMap Chunk_param_list(const std::string& sess_id, int64_t chunk_num, int64_t total_chunks,
                                 std::span<const uint8_t> data, size_t data_len, int64_t file_size,
                                 const std::string& file_token);
ezjson::JsonMap file_chunk_doc(int64_t chunk_num, int64_t total_chunks, std::span<const uint8_t> data, size_t data_len,
                               const std::string& file_token, int64_t file_size);
ezjson::MapList mk_cols();
ezjson::List mk_rows(int64_t chunk_num, int64_t total_chunks, std::span<const uint8_t> data, size_t data_len,
                     const std::string& file_token, int64_t file_size);
ezjson::JsonMap mk_byte_data(std::span<const uint8_t> bytes, size_t data_len);

ezjson::JsonMap mk_file_token_col();
ezjson::JsonMap mk_file_size_col();
ezjson::JsonMap mk_doc_id_col();
ezjson::JsonMap mk_file_name_col();
ezjson::JsonMap mk_cur_chunk_num_col();
ezjson::JsonMap mk_total_chunks_col();
ezjson::JsonMap mk_data_col();

}  // namespace ks6api
