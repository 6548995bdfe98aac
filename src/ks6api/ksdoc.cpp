/*
 * Looks up and changes single fields in a document whose column names and row values sit in
 * separate lists. A column name is first turned into a number, the row is then fetched, and the
 * number indexes that row; the text lookup builds on the lookup for any value. Ordinary errors are
 * handed on as they are, while exceptions and short rows are logged and given a tag. Reading and
 * writing share the document's own row lists, and only the masking routine builds new ones.
 */
#include "ks6api/ksdoc.h"

#include <exception>
#include <string_view>

#include "cloud/logwriter/logger.h"

namespace ks6api {

namespace {

// Each tag ends both the log line and the error text of one lookup, so a failure reported further
// up can still be traced to the lookup that caught it.
constexpr std::string_view kRowTag = "l42pxrbexv";
constexpr std::string_view kIfaceTag = "bk7pcjlgoo";
constexpr std::string_view kStrTag = "eoeo0gswdv";

// Reports a failure that the lookups treat as an exception: one log line, and the error text
// "<what> <tag>" (plus " <masked document>" where given).
errs::Error caught(std::string_view label, const std::string& what, std::string_view tag,
                   const std::string* maskedDoc = nullptr) {
  std::string text = what + " " + std::string(tag);
  if (maskedDoc != nullptr) {
    logger::Log(label, what, tag, *maskedDoc);
    text += " " + *maskedDoc;
  } else {
    logger::Log(label, what, tag);
  }
  return errs::Error::New(text);
}

std::string pastRowEnd(int64_t col, size_t rowLen) {
  return "column " + std::to_string(col) + " is beyond the end of a row of " + std::to_string(rowLen) + " values";
}

}  // namespace

std::string maskedDocText(const ezjson::JsonMap& doc) {
  if (!doc) {
    return "";
  }
  // Only the top-level map is copied, so swapping "Rows" in the copy leaves the caller's document
  // as it was. Writing "***" into the existing row lists instead would destroy live data, because
  // those lists are shared.
  auto masked = std::make_shared<ezjson::MapData>(*doc);
  auto rows = masked->find("Rows");
  if (rows != masked->end()) {
    if (const auto* list = rows->second.As<ezjson::List>(); list != nullptr && *list) {
      auto maskedRows = ezjson::NewList();
      for (const ezjson::Value& row : **list) {
        const auto* cells = row.As<ezjson::List>();
        if (cells == nullptr || !*cells) {
          // A row that is not a list may still hold a value, so it is masked whole instead of
          // being copied.
          maskedRows->push_back("***");
          continue;
        }
        // The row keeps its width, so a row that is too short still shows in the log: [["p"],
        // ["x", "y"]] becomes [["***"], ["***", "***"]].
        maskedRows->push_back(std::make_shared<ezjson::ListData>((*cells)->size(), ezjson::Value("***")));
      }
      rows->second = maskedRows;
    } else {
      rows->second = "***";
    }
  }
  return ezjson::Byteify(masked, true).first;
}

errs::Result<int64_t> ColNumFromDoc(const std::string& col_name, const ezjson::JsonMap& doc) {
  auto [cols, err] = ezjson::GetArrayOfMaps(doc, {"Columns"});
  if (err) {
    return {-1, err};
  }
  // Records are read in order and the first match wins. A record without a text "columnName" ahead
  // of the match ends the search with its error, even if a later record would match.
  for (size_t i = 0; i < cols.size(); ++i) {
    auto [name, nameErr] = ezjson::GetString(cols[i], {"columnName"});
    if (nameErr) {
      return {-1, nameErr};
    }
    if (name == col_name) {
      return {static_cast<int64_t>(i), errs::Error()};
    }
  }
  return {-1, errs::Error::New("Not Found")};
}

errs::Result<ezjson::List> getRowFromDoc(int64_t row_num, const ezjson::JsonMap& doc) {
  try {
    // Errors that GetRowArray returns pass through unlogged; only a thrown exception reaches the
    // handler below.
    return ezjson::GetRowArray(doc, row_num, {"Rows"});
  } catch (const std::exception& e) {
    std::string masked = maskedDocText(doc);
    return {nullptr, caught("GetRowFromDoc", e.what(), kRowTag, &masked)};
  }
}

errs::Result<ezjson::Value> IfaceFromDoc(int64_t row_num, const std::string& col_name, const ezjson::JsonMap& doc) {
  try {
    auto [col, colErr] = ColNumFromDoc(col_name, doc);
    if (colErr) {
      return {ezjson::Value(""), colErr};
    }
    auto [row, rowErr] = getRowFromDoc(row_num, doc);
    if (rowErr) {
      return {ezjson::Value(""), rowErr};
    }
    // The column number comes from "Columns", and a row may hold fewer values. With three columns
    // and a row of two, column 2 fails here as 2 >= 2. The number is not negative at this point,
    // since -1 arrives with an error.
    if (static_cast<size_t>(col) >= row->size()) {
      return {ezjson::Value(""), caught("IfaceFromDoc", pastRowEnd(col, row->size()), kIfaceTag)};
    }
    return {(*row)[static_cast<size_t>(col)], errs::Error()};
  } catch (const std::exception& e) {
    return {ezjson::Value(""), caught("IfaceFromDoc", e.what(), kIfaceTag)};
  }
}

errs::Result<std::string> StrFieldFromDoc(int64_t row_num, const std::string& col_name, const ezjson::JsonMap& doc) {
  try {
    auto [val, err] = IfaceFromDoc(row_num, col_name, doc);
    if (err) {
      return {"", err};
    }
    if (const auto* text = val.As<std::string>(); text != nullptr) {
      return {*text, errs::Error()};
    }
    return {"", errs::Error::New("value is not a string.")};
  } catch (const std::exception& e) {
    return {"", caught("StrFieldFromDoc", e.what(), kStrTag)};
  }
}

// Resolves column and row just as the readers do, then replaces the value in place. The prefix
// tells which lookup failed: "xnjsr" for the column, "sdfg9e" for the row or its length. A short
// row is not logged here, unlike in IfaceFromDoc.
errs::Error SetFieldValForDoc(const ezjson::JsonMap& doc, int64_t rowNum, const std::string& colName,
                              ezjson::Value val) {
  auto [col, colErr] = ColNumFromDoc(colName, doc);
  if (colErr) {
    return errs::Error::New("xnjsr: " + colErr.Text());
  }
  auto [row, rowErr] = getRowFromDoc(rowNum, doc);
  if (rowErr) {
    return errs::Error::New("sdfg9e: " + rowErr.Text());
  }
  if (static_cast<size_t>(col) >= row->size()) {
    return errs::Error::New("sdfg9e: " + pastRowEnd(col, row->size()));
  }
  (*row)[static_cast<size_t>(col)] = std::move(val);
  return errs::Error();
}

}  // namespace ks6api
