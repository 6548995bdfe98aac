// Field access on server documents: a table of "Columns" (records named by "columnName") and
// "Rows" (lists of values in column order). Rows returned here are the document's own lists, so a
// field written into one lands in the document.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/errs/errors.h"
#include "cloud/ezjson/ezjson.h"

namespace ks6api {

// Number of the first column named exactly `col_name`, or -1 with "Not Found" or the lookup error.
errs::Result<int64_t> ColNumFromDoc(const std::string& col_name, const ezjson::JsonMap& doc);

// Row `row_num` of "Rows". An unexpected failure is logged with the document, every cell masked.
errs::Result<ezjson::List> getRowFromDoc(int64_t row_num, const ezjson::JsonMap& doc);

// The field's value of any kind (null included); "" on error.
errs::Result<ezjson::Value> IfaceFromDoc(int64_t row_num, const std::string& col_name, const ezjson::JsonMap& doc);

// The field's text; "value is not a string." for any other kind.
errs::Result<std::string> StrFieldFromDoc(int64_t row_num, const std::string& col_name, const ezjson::JsonMap& doc);

// Writes `val` into the document's own row; a field past the row's end is refused unwritten.
errs::Error SetFieldValForDoc(const ezjson::JsonMap& doc, int64_t rowNum, const std::string& colName,
                              ezjson::Value val);

// The document's pretty text with every row cell replaced by "***", for logs.
std::string maskedDocText(const ezjson::JsonMap& doc);

}  // namespace ks6api
