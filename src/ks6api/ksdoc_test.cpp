/*
 * Checks the document lookups against small JSON tables. The tables include a duplicate column
 * name, a null, a number and rows shorter than the column list, so each way a lookup can miss has
 * a case. Errors are recognised by the tag or prefix they carry, which makes those tags part of
 * the tested behaviour. Writes are checked through a row fetched earlier and through the packed
 * request, to show that both see the same data.
 */
#include "ks6api/ksdoc.h"

#include <gtest/gtest.h>

#include "ks6api/btcomm.h"
#include "ks6api/session.h"
#include "testing/log_capture.h"

namespace ks6api {
namespace {

using testing_support::LogCapture;

// A decoding error marks the test as failed but does not stop it, so later failures in the same
// test may only follow from bad JSON.
ezjson::JsonMap Doc(const std::string& json) {
  auto [doc, err] = ezjson::DecodeStr(json);
  EXPECT_FALSE(err) << err.Text();
  return doc;
}

// Columns a, b, a (a duplicate), row 0 ["x", 12, null], row 1 ["y", "z"] (short).
const char* kTable = R"({"Columns": [{"columnName": "a"}, {"columnName": "b"}, {"columnName": "a"}],
                         "Rows": [["x", 12, null], ["y", "z"]]})";

TEST(ColNumFromDoc, FindsFirstExactNameOrFails) {
  struct Case {
    const char* name;
    int64_t col;
    const char* err;
  };
  // "a" is both column 0 and column 2 and must give 0. "A" must not match, because the comparison
  // is exact.
  const Case cases[] = {{"a", 0, ""}, {"b", 1, ""}, {"A", -1, "Not Found"}, {"c", -1, "Not Found"}};
  auto doc = Doc(kTable);
  for (const Case& c : cases) {
    auto [col, err] = ColNumFromDoc(c.name, doc);
    EXPECT_EQ(col, c.col) << c.name;
    EXPECT_EQ(err.Text(), c.err) << c.name;
  }
}

// The second record does hold "a", yet the nameless first record is met earlier and its error is
// returned instead of column 1.
TEST(ColNumFromDoc, RecordWithoutNameEndsTheSearch) {
  auto [col, err] = ColNumFromDoc("a", Doc(R"({"Columns": [{"x": 1}, {"columnName": "a"}]})"));
  EXPECT_EQ(col, -1);
  EXPECT_TRUE(errs::HasToken(err, "l1752e")) << err.Text();
}

TEST(ColNumFromDoc, MissingColumnsIsTheTracedLookupError) {
  auto doc = Doc(R"({"Rows": []})");
  auto [col, err] = ColNumFromDoc("a", doc);
  EXPECT_EQ(col, -1);
  EXPECT_NE(err.Text().find("Getting array. - y0ezzo"), std::string::npos) << err.Text();
  // The write puts its own prefix in front of the lookup's text and keeps the rest, so the inner
  // token can still be found in the outer error.
  auto setErr = SetFieldValForDoc(doc, 0, "a", "v");
  EXPECT_TRUE(setErr.Text().starts_with("xnjsr: Columns does not exist.")) << setErr.Text();
  EXPECT_TRUE(errs::HasToken(setErr, "y0ezzo")) << setErr.Text();
}

TEST(IfaceFromDoc, ReturnsValuesOfAnyKind) {
  auto doc = Doc(kTable);
  auto [text, textErr] = IfaceFromDoc(0, "a", doc);
  EXPECT_FALSE(textErr);
  EXPECT_EQ(*text.As<std::string>(), "x");
  auto [num, numErr] = IfaceFromDoc(0, "b", doc);
  EXPECT_FALSE(numErr);
  // The number comes back as ezjson::Number, with its digits kept as text, and is not converted to
  // a string.
  ASSERT_NE(num.As<ezjson::Number>(), nullptr);
  EXPECT_EQ(num.As<ezjson::Number>()->text, "12");
  auto [row1, row1Err] = IfaceFromDoc(1, "b", doc);
  EXPECT_EQ(*row1.As<std::string>(), "z");
}

// A number and a null are present but are not text, so both give "" with an error. Reading the
// same null through IfaceFromDoc succeeds, which separates a null value from a failed lookup.
TEST(StrFieldFromDoc, OnlyTextIsAString) {
  auto doc = Doc(R"({"Columns": [{"columnName": "n"}, {"columnName": "z"}, {"columnName": "t"}],
                     "Rows": [[7, null, "ok"]]})");
  struct Case {
    const char* col;
    const char* val;
    const char* err;
  };
  const Case cases[] = {{"t", "ok", ""}, {"n", "", "value is not a string."}, {"z", "", "value is not a string."}};
  for (const Case& c : cases) {
    auto [val, err] = StrFieldFromDoc(0, c.col, doc);
    EXPECT_EQ(val, c.val) << c.col;
    EXPECT_EQ(err.Text(), c.err) << c.col;
  }
  auto [nullVal, nullErr] = IfaceFromDoc(0, "z", doc);
  EXPECT_FALSE(nullErr);
  EXPECT_TRUE(nullVal.IsNull());
}

// Column "c" has number 2 while the row holds two values, so the index is one past the end.
TEST(IfaceFromDoc, FieldPastTheRowsEndIsCaughtAndLogged) {
  LogCapture log;
  auto doc = Doc(R"({"Columns": [{"columnName": "a"}, {"columnName": "b"}, {"columnName": "c"}],
                     "Rows": [["secret-1", "secret-2"]]})");
  auto [val, err] = StrFieldFromDoc(0, "c", doc);
  EXPECT_EQ(val, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().ends_with(" bk7pcjlgoo")) << err.Text();
  auto lines = log.Texts();
  // The read goes through StrFieldFromDoc, but only IfaceFromDoc logs; the outer lookup hands the
  // error on without a second line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("IfaceFromDoc ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" bk7pcjlgoo")) << lines[0];

  // Comparing the whole serialised document shows that the refused write neither changed a cell
  // nor lengthened the row.
  auto before = ezjson::Byteify(doc, false).first;
  EXPECT_TRUE(SetFieldValForDoc(doc, 0, "c", "new"));
  EXPECT_EQ(ezjson::Byteify(doc, false).first, before);
}

// The table has rows 0 and 1, so 2 is the first number past the end. Reads return the row error
// untouched, and a write adds "sdfg9e: " before it.
TEST(GetRowFromDoc, RowErrorsPassUnchanged) {
  auto doc = Doc(kTable);
  EXPECT_TRUE(errs::HasToken(getRowFromDoc(2, doc).second, "bekxlf"));
  EXPECT_TRUE(errs::HasToken(getRowFromDoc(-1, doc).second, "bekxlf"));
  EXPECT_TRUE(errs::HasToken(SetFieldValForDoc(doc, 5, "a", 1), "bekxlf"));
  EXPECT_TRUE(SetFieldValForDoc(doc, 5, "a", 1).Text().starts_with("sdfg9e: "));
}

TEST(SetFieldValForDoc, WritesIntoTheDocumentThatIsSent) {
  auto doc = Doc(kTable);
  // The row is fetched before the write on purpose: only a shared list can show the new value
  // through this earlier handle.
  auto [row, rowErr] = getRowFromDoc(0, doc);
  ASSERT_FALSE(rowErr);
  EXPECT_FALSE(SetFieldValForDoc(doc, 0, "a", "written"));
  EXPECT_EQ(*(*row)[0].As<std::string>(), "written");  // the row is shared, not a copy
  EXPECT_TRUE((*row)[2].IsNull());                     // the duplicate name is not touched

  auto pl = NewParamListMap("HL7_Socket_Document_Add");
  (*pl)["Document"] = doc;
  EXPECT_NE(PackPl(pl).find("\"written\""), std::string::npos);
}

// Column names must stay readable in the masked text while cell values vanish. The rows differ in
// length, so masking is exercised on more than one width.
TEST(MaskedDocText, HidesEveryCell) {
  auto text = maskedDocText(Doc(R"({"Columns": [{"columnName": "pwd"}], "Rows": [["hunter2"], ["x", "y"]],
                                    "Success": true})"));
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("pwd"), std::string::npos);
  EXPECT_NE(text.find("\"***\""), std::string::npos);
}

}  // namespace
}  // namespace ks6api
