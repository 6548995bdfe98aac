/*
 * Builds the two requests of a file upload, the announcement and the chunk, as one-row tables in
 * JSON maps. Each is made from the inside out: column descriptions and a row of cells go into a
 * table document, which uploadParamList wraps together with the session token and the document id.
 * Cells carry no column names, so a row's values must stand in the same order as its columns.
 * Nothing is sent from here, and no state is kept between calls.
 */
#include "ks6api/filedocs.h"

#include <algorithm>

#include "platform/crypto.h"

namespace ks6api {

namespace {

// All three arguments are plain C strings, so the compiler does not notice when they are swapped.
// The remaining properties are the same for every column.
ezjson::JsonMap column(const char* name, const char* description, const char* dataType) {
  auto col = ezjson::NewMap();
  *col = {
      {"T>", "jColumnInfo"},    {"columnDescription", description},
      {"columnName", name},     {"dataType", dataType},
      {"isPrimaryKey", false},  {"columnSortDirection", 0},
      {"maxLength", -1},        {"editable", true},
      {"displayable", true},    {"required", false},
      {"PasswordField", false},
  };
  return col;
}

// The one-row table document both requests carry.
ezjson::JsonMap tableDoc(ezjson::MapList cols, ezjson::List rows) {
  // The page and record counts are fixed at 1, which is true only while `rows` holds a single row,
  // as oneRow makes it.
  auto doc = ezjson::NewMap();
  *doc = {
      {"T>", "jDocument"}, {"currentPage", 1}, {"totalPages", 1}, {"totalRecords", 1},
      {"Complete", true},  {"Columns", cols},  {"Rows", rows},    {"Success", true},
  };
  return doc;
}

ezjson::JsonMap uploadParamList(const char* docId, const std::string& sess_id, ezjson::JsonMap doc) {
  // The token and the table travel inside "params", beside the document id that tells the server
  // which request this is.
  auto params = ezjson::NewMap();
  *params = {{"sessionToken", sess_id}, {"requestedDocumentID", docId}, {"Document", doc}};
  auto pl = ezjson::NewMap();
  *pl = {{"T>", "jParameterList"}, {"params", params}};
  return pl;
}

// Wraps the cells twice, since "Rows" is a list of rows and each row a list of cells: a and b
// become [[a, b]], not [a, b].
ezjson::List oneRow(ezjson::ListData cells) {
  auto rows = ezjson::NewList();
  rows->push_back(std::make_shared<ezjson::ListData>(std::move(cells)));
  return rows;
}

}  // namespace

ezjson::JsonMap mk_file_token_col() { return column("FileToken", "File Token", "String"); }
ezjson::JsonMap mk_file_size_col() { return column("FileSize", "Total File Size", "Integer"); }
ezjson::JsonMap mk_doc_id_col() { return column("docID", "Document ID", "String"); }
ezjson::JsonMap mk_file_name_col() { return column("FileName", "File Name", "String"); }
ezjson::JsonMap mk_cur_chunk_num_col() { return column("CurrentChunkNum", "Current Chunk", "Integer"); }
ezjson::JsonMap mk_total_chunks_col() { return column("TotalChunks", "Total Chunks", "Integer"); }
ezjson::JsonMap mk_data_col() { return column("Data", "Data", "Binary"); }

// This order is the contract with mk_upload_rows: token, size, document id, name. A column added
// or moved here needs the same change there.
ezjson::MapList mk_upload_cols() {
  return std::make_shared<std::vector<ezjson::JsonMap>>(
      std::vector<ezjson::JsonMap>{mk_file_token_col(), mk_file_size_col(), mk_doc_id_col(), mk_file_name_col()});
}

ezjson::List mk_upload_rows(const std::string& file_token, int64_t file_size, const std::string& docID,
                            const std::string& fileName) {
  return oneRow({file_token, file_size, docID, fileName});
}

ezjson::JsonMap file_upload_db(const std::string& file_token, int64_t file_size, const std::string& docID,
                               const std::string& fileName) {
  return tableDoc(mk_upload_cols(), mk_upload_rows(file_token, file_size, docID, fileName));
}

ezjson::JsonMap Upload_To_DB(const std::string& sess_id, const std::string& file_token, int64_t file_size,
                             const std::string& docID, const std::string& fileName) {
  return uploadParamList("File_Database_Store", sess_id, file_upload_db(file_token, file_size, docID, fileName));
}

// Matched cell by cell in mk_rows. Token and size come last here but first in the announcement, so
// the two layouts are not interchangeable.
ezjson::MapList mk_cols() {
  return std::make_shared<std::vector<ezjson::JsonMap>>(std::vector<ezjson::JsonMap>{
      mk_cur_chunk_num_col(), mk_total_chunks_col(), mk_data_col(), mk_file_token_col(), mk_file_size_col()});
}

// Encodes the shorter of `data_len` and the span, because first() must not be asked for more than
// the span holds: a `data_len` of 10 with 4 bytes encodes 4. The bytes go as Base64 text, as JSON
// has no binary type.
ezjson::JsonMap mk_byte_data(std::span<const uint8_t> bytes, size_t data_len) {
  auto data = ezjson::NewMap();
  *data = {{"T>", "Byte[]"}, {"=", platform::Base64Encode(bytes.first(std::min(data_len, bytes.size())))}};
  return data;
}

// `data_len` measures this chunk alone, while `file_size` is the size of the whole file and is
// repeated with every chunk.
ezjson::List mk_rows(int64_t chunk_num, int64_t total_chunks, std::span<const uint8_t> data, size_t data_len,
                     const std::string& file_token, int64_t file_size) {
  return oneRow({chunk_num, total_chunks, mk_byte_data(data, data_len), file_token, file_size});
}

ezjson::JsonMap file_chunk_doc(int64_t chunk_num, int64_t total_chunks, std::span<const uint8_t> data, size_t data_len,
                               const std::string& file_token, int64_t file_size) {
  return tableDoc(mk_cols(), mk_rows(chunk_num, total_chunks, data, data_len, file_token, file_size));
}

ezjson::JsonMap Chunk_param_list(const std::string& sess_id, int64_t chunk_num, int64_t total_chunks,
                                 std::span<const uint8_t> data, size_t data_len, int64_t file_size,
                                 const std::string& file_token) {
  // The size comes before the token in this function's parameters but after it in file_chunk_doc.
  // The integer arguments convert into one another silently, so a mix-up among them would still
  // compile.
  return uploadParamList("FILE_Upload_Chunk", sess_id,
                         file_chunk_doc(chunk_num, total_chunks, data, data_len, file_token, file_size));
}

}  // namespace ks6api
