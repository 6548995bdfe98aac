/*
 * Checks reading and writing of members by path, mostly through tables of cases. Each case starts
 * from JSON text, and results are turned back into compact JSON or plain text, so that one string
 * comparison covers the different result types. Failures are judged by the tokens in the error
 * text and their order, since the text is all an error carries. Further tests pin down that
 * getters share objects with the root and that a failed write leaves the document as it was.
 */
#include "cloud/ezjson/ezjson.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace ezjson {
namespace {

// Parses a literal for a test. EXPECT does not stop the test, so after a decoding failure the map
// that came with the error is still returned and used.
JsonMap J(std::string_view json) {
  auto [m, err] = DecodeStr(json);
  EXPECT_FALSE(err) << err.Text();
  return m;
}

// Gives "absent" for a null map, which keeps it apart from an empty one, shown as {}. Keys are
// encoded in sorted order, so the text can be compared although the map itself is unordered. An
// encoding error is not reported here; only the text is used.
std::string compact(const JsonMap& m) { return m ? Byteify(m, false).first : "absent"; }

std::string show(const std::string& s) { return s; }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(int64_t i) { return std::to_string(i); }
// Byteify takes a map, so a lone value is wrapped under the key "v". This is why expected
// interfaces and rows in the tables look like {"v":[1,"a"]}.
std::string show(const Value& v) { return compact(std::make_shared<MapData>(MapData{{"v", v}})); }
std::string show(const List& l) { return show(Value(l)); }
std::string show(const JsonMap& m) { return compact(m); }
template <class T>
std::string show(const std::vector<T>& items) {
  std::string out = "[";
  for (const T& item : items) {
    // The size exceeds 1 once an item follows the opening bracket, so the comma is left out before
    // the first item only: 4 and 5 give "[4,5]".
    out += (out.size() > 1 ? "," : "") + show(item);
  }
  return out + "]";
}

// A getter's outcome with its value already turned into text, so that getters of different result
// types fit in one table.
struct Got {
  std::string value;
  errs::Error err;
};
template <class T>
Got got(errs::Result<T> r) {
  return {show(r.first), r.second};
}

// The tags must appear in this order; the first one belongs to the innermost error.
void expectChain(const errs::Error& err, const std::vector<std::string>& tags, const std::string& fragment) {
  // ASSERT leaves only this helper, not the test that called it; the caller goes on with its next
  // check.
  ASSERT_TRUE(err);
  size_t at = 0;
  for (const std::string& tag : tags) {
    // Each search starts where the previous token was found, so a token that occurs only earlier
    // in the text counts as missing. That is what enforces the order from innermost to outermost.
    size_t found = err.Text().find(tag, at);
    EXPECT_NE(found, std::string::npos) << "tag " << tag << " in " << err.Text();
    // After a miss the position stays put, so the remaining tokens are still checked and reported.
    at = found == std::string::npos ? at : found;
  }
  // An empty fragment is found in any text, so callers pass "" when only the tokens matter.
  EXPECT_NE(err.Text().find(fragment), std::string::npos) << err.Text();
}

// One document with a member for each situation the getter table needs. The JSON part supplies the
// decoded kinds; the members assigned afterwards supply double, int64_t, IntList and MapList,
// which decoding does not produce. 1e19 is there because it lies above the int64_t maximum of
// about 9.22e18.
JsonMap testDoc() {
  JsonMap doc = J(R"({"s":"text","num":12,"frac":12.0,"exp":2e3,"big":9223372036854775808,
    "neg":-9223372036854775808,"t":true,"bt":"true","nul":null,"m":{"x":"y","nul":null},
    "ints":[1,-2],"mixed":[1,"x"],"empty":[],"maps":[{"a":1},{}],"mapsnull":[{"a":1},null],
    "rows":[[1,"a"],"text"]})");
  (*doc)["d3"] = 3.0;
  (*doc)["d35"] = 3.5;
  (*doc)["dhuge"] = 1e19;
  (*doc)["i64"] = int64_t{7};
  (*doc)["il"] = std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{4, 5});
  (*doc)["ml"] = std::make_shared<std::vector<JsonMap>>(std::vector<JsonMap>{J(R"({"b":2})")});
  return doc;
}

// Runs the getters and conversions against one shared document. That works because these cases
// only read it, so their order does not matter.
TEST(Getters, Cases) {
  const JsonMap doc = testDoc();
  struct Case {
    const char* name;
    Got got;
    std::string value;              // the result, shown; the empty result on error
    std::vector<std::string> tags;  // empty on success
    std::string fragment = "";
  };
  // All getters run while this table is built, before the loop compares anything. Integers are
  // tried at the edges: "neg" is exactly the lowest int64_t, while "big" is one above the highest,
  // 9223372036854775807. A decoded number is judged by its text, so 12.0 and 2e3 are refused
  // although their values are whole, whereas the in-memory double 3.0 is accepted as 3. The typed
  // and untyped lists must give the same kind of result.
  const Case cases[] = {
      {"string", got(GetString(doc, {"s"})), "text", {}},
      {"nested string", got(GetString(doc, {"m", "x"})), "y", {}},
      {"number is not a string", got(GetString(doc, {"num"})), "", {"mu3n13"}, "num is not a string - mu3n13"},
      {"null is absent", got(GetString(doc, {"nul"})), "", {"gfj3n4", "l1752e"}, "nul does not exist. - gfj3n4"},
      {"nested null is absent", got(GetString(doc, {"m", "nul"})), "", {"gfj3n4", "l1752e"}, "nul does not exist."},
      {"missing parent",
       got(GetString(doc, {"no", "x"})),
       "",
       {"d2v0h1", "tmt0h6", "l1752e"},
       "no does not exist - d2v0h1"},
      {"parent is text", got(GetString(doc, {"s", "x"})), "", {"j3tprh", "tmt0h6", "l1752e"}, "s not a map - j3tprh"},
      {"string, empty path", got(GetString(doc, {})), "", {"v6v3ai", "l1752e"}, "Path is required"},
      {"interface, empty path", got(GetInterface(doc, {})), R"({"v":""})", {"v6v3ai"}, "Path is required"},
      {"interface", got(GetInterface(doc, {"exp"})), R"({"v":2e3})", {}},
      {"interface of missing", got(GetInterface(doc, {"no"})), R"({"v":""})", {"gfj3n4"}, "no does not exist."},

      {"bool", got(GetBool(doc, {"t"})), "true", {}},
      {"text true is not a bool", got(GetBool(doc, {"bt"})), "false", {"z44u2v"}, "bt is not a bool - z44u2v"},
      {"missing bool", got(GetBool(doc, {"no"})), "false", {"gfj3n4", "cdqmrr"}, "\n>Getting bool. - cdqmrr"},

      {"int text", got(GetInt(doc, {"num"})), "12", {}},
      {"int lowest", got(GetInt(doc, {"neg"})), "-9223372036854775808", {}},
      {"int fraction text", got(GetInt(doc, {"frac"})), "0", {"mmkurv", "nhgx12"}, "12.0 - mmkurv"},
      {"int exponent text", got(GetInt(doc, {"exp"})), "0", {"mmkurv", "nhgx12"}, "\n>Key is exp - nhgx12"},
      {"int out of range text", got(GetInt(doc, {"big"})), "0", {"mmkurv"}, "9223372036854775808"},
      {"int whole double", got(GetInt(doc, {"d3"})), "3", {}},
      {"int fraction double", got(GetInt(doc, {"d35"})), "0", {"mpsrtu", "nhgx12"}, "3.5 - mpsrtu"},
      {"int huge double", got(GetInt(doc, {"dhuge"})), "0", {"mpsrtu"}, "1e+19"},
      {"int in memory", got(GetInt(doc, {"i64"})), "7", {}},
      {"int of text", got(GetInt(doc, {"s"})), "0", {"pjex5i", "nhgx12"}, "value is type string, not an int."},
      {"int of bool", got(GetInt(doc, {"t"})), "0", {"pjex5i"}, "value is type bool, not an int."},
      {"int missing", got(GetInt(doc, {"no"})), "0", {"gfj3n4", "c2z0js"}, "\n>Setting int - c2z0js"},

      {"ints", got(GetArrayOfInts(doc, {"ints"})), "[1,-2]", {}},
      {"ints typed", got(GetArrayOfInts(doc, {"il"})), "[4,5]", {}},
      {"ints empty", got(GetArrayOfInts(doc, {"empty"})), "[]", {}},
      {"ints mixed", got(GetArrayOfInts(doc, {"mixed"})), "[]", {"onc34s"}, "mixed is not an array of ints. - onc34s"},
      {"ints of text", got(GetArrayOfInts(doc, {"s"})), "[]", {"r9ri34"}, "s is not an array of ints."},
      {"ints missing", got(GetArrayOfInts(doc, {"no"})), "[]", {"gfj3n4", "r09ikf"}, "\n>Getting array. - r09ikf"},

      {"maps", got(GetArrayOfMaps(doc, {"maps"})), R"([{"a":1},{}])", {}},
      {"maps typed", got(GetArrayOfMaps(doc, {"ml"})), R"([{"b":2}])", {}},
      {"maps empty", got(GetArrayOfMaps(doc, {"empty"})), "[]", {}},
      {"maps with null", got(GetArrayOfMaps(doc, {"mapsnull"})), "[]", {"ggxsfh"}, "mapsnull is not an array of maps."},
      {"maps of ints", got(GetArrayOfMaps(doc, {"ints"})), "[]", {"ggxsfh"}, "ints is not an array of maps."},
      {"maps of text", got(GetArrayOfMaps(doc, {"s"})), "[]", {"c0dxq4"}, "s is not an array of maps."},
      {"maps missing", got(GetArrayOfMaps(doc, {"no"})), "[]", {"gfj3n4", "y0ezzo"}, "\n>Getting array. - y0ezzo"},

      {"row", got(GetRowArray(doc, 0, {"rows"})), R"({"v":[1,"a"]})", {}},
      {"row of text",
       got(GetRowArray(doc, 1, {"rows"})),
       R"({"v":[]})",
       {"iwritf"},
       "rows is not an array of interface."},
      {"row past the end",
       got(GetRowArray(doc, 2, {"rows"})),
       R"({"v":[]})",
       {"bekxlf"},
       "rows row_num is out of bounds."},
      {"row negative", got(GetRowArray(doc, -1, {"rows"})), R"({"v":[]})", {"bekxlf"}, "row_num is out of bounds."},
      {"rows of text", got(GetRowArray(doc, 0, {"s"})), R"({"v":[]})", {"iwritf"}, "s is not an array of interface."},
      {"rows missing",
       got(GetRowArray(doc, 0, {"no"})),
       R"({"v":[]})",
       {"gfj3n4", "dfghyu"},
       "\n>Getting array. - dfghyu"},

      {"bool conversion", got(IfaceToBool(Value("true"))), "false", {"dsb59k"}, "not a bool - dsb59k"},
      {"string conversion", got(IfaceToString(Value(Number{"1"}))), "", {"wrst3z"}, "not a string - wrst3z"},
      {"int conversion of null", got(IfaceToInt(Value())), "0", {"pjex5i"}, "value is type null, not an int."},
      {"int conversion of a list", got(IfaceToInt(Value(NewList()))), "0", {"pjex5i"}, "type list,"},
      {"int conversion of a map", got(IfaceToInt(Value(NewMap()))), "0", {"pjex5i"}, "type map,"},
      {"int conversion with plus", got(IfaceToInt(Value(Number{"+5"}))), "5", {}},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, since the line number is the same for every row.
    SCOPED_TRACE(c.name);
    // The value is compared for failures too: callers get a defined fallback such as 0, false or
    // an empty list along with the error.
    EXPECT_EQ(c.got.value, c.value);
    if (c.tags.empty()) {
      EXPECT_FALSE(c.got.err) << c.got.err.Text();
    } else {
      expectChain(c.got.err, c.tags, c.fragment);
    }
  }
}

// Matches the whole text rather than fragments, which fixes the exact layout: the stamp ends the
// first line, and the line added by GetBool has none. A null member must read the same as a
// missing one.
TEST(Getters, MissingSuccessReadsAsTwoLineChain) {
  auto [ok, err] = GetBool(J(R"({"Success":null})"), {"Success"});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex("Success does not exist\\. - gfj3n4 - "
                                                      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)"
                                                      "\n>Getting bool\\. - cdqmrr")))
      << err.Text();
}

TEST(GetMap, Walk) {
  JsonMap doc = J(R"({"a":{"b":{"c":1}},"t":"x","n":null})");
  auto [root, rootErr] = GetMap(doc, {});
  // This compares the pointers, so an empty path must return the root object itself and not an
  // equal copy.
  EXPECT_EQ(root, doc);
  EXPECT_FALSE(rootErr);

  auto [b, bErr] = GetMap(doc, {"a", "b"});
  ASSERT_FALSE(bErr);
  EXPECT_EQ(compact(b), R"({"c":1})");

  auto [lacking, missErr] = GetMap(doc, {"a", "z", "q"});
  // The walk reaches "a", fails at "z" and never looks up "q". The map returned with the error is
  // the last one reached, here the content of "a".
  EXPECT_EQ(compact(lacking), R"({"b":{"c":1}})");
  expectChain(missErr, {"d2v0h1"}, "z does not exist - d2v0h1");

  auto [absent, kindErr] = GetMap(doc, {"t"});
  // A member that is not a map gives nullptr, unlike a missing key, which gives the last map
  // reached.
  EXPECT_EQ(absent, nullptr);
  expectChain(kindErr, {"j3tprh"}, "t not a map - j3tprh");

  auto [nullMap, nullErr] = GetMap(doc, {"n"});
  expectChain(nullErr, {"d2v0h1"}, "n does not exist");
}

// Getters hand out the objects inside the root: documents are filled in place through them.
TEST(GetMap, ResultsShareTheRoot) {
  // Each write below goes through a temporary result whose pointers lead to objects still held by
  // doc, so the changes outlive the temporaries.
  JsonMap doc = J(R"({"a":{"b":1},"Rows":[[1,2]],"Columns":[{"n":"x"}]})");
  (*GetMap(doc, {"a"}).first)["c"] = true;
  (*GetRowArray(doc, 0, {"Rows"}).first)[1] = "filled";
  (*GetArrayOfMaps(doc, {"Columns"}).first.at(0))["n"] = "y";
  // Keys are sorted by byte, so the capitals of "Columns" and "Rows" come before "a". A getter
  // that returned copies would leave the old values here.
  EXPECT_EQ(compact(doc), R"({"Columns":[{"n":"y"}],"Rows":[[1,"filled"]],"a":{"b":1,"c":true}})");
}

// Compares the whole root after each write, for failures as well, so a case also shows that
// siblings survive and that a refused write changes nothing.
TEST(SetIface, Cases) {
  struct Case {
    const char* name;
    const char* before;
    Path path;
    std::string after;              // the root afterwards
    std::vector<std::string> tags;  // empty on success
  };
  // The null parent is replaced by a map because null counts as absent, while a text parent is
  // refused and kept. Only the last key may overwrite a member of another kind.
  const Case cases[] = {
      {"new member", R"({})", {"k"}, R"({"k":"v"})", {}},
      {"replaces any kind", R"({"k":{"deep":[1]}})", {"k"}, R"({"k":"v"})", {}},
      {"creates parents, keeps siblings", R"({"a":{"x":1}})", {"a", "b", "c"}, R"({"a":{"b":{"c":"v"},"x":1}})", {}},
      {"null parent becomes a map", R"({"a":null})", {"a", "b"}, R"({"a":{"b":"v"}})", {}},
      {"text parent is kept", R"({"a":{"t":"x"}})", {"a", "t", "c"}, R"({"a":{"t":"x"}})", {"j3tprh", "x62p64"}},
      {"empty path", R"({"a":1})", {}, R"({"a":1})", {"nic0hc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetIface writes in place, so each case parses a document of its own.
    JsonMap doc = J(c.before);
    errs::Error err = SetIface(doc, Value("v"), c.path);
    EXPECT_EQ(compact(doc), c.after);
    if (c.tags.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      expectChain(err, c.tags, "");
    }
  }
  // The added line must name the key that blocked the walk, "a", not the last key of the path.
  expectChain(SetIface(J(R"({"a":"x"})"), Value("v"), {"a", "b"}), {"j3tprh", "x62p64"}, "\n>Key is: a - x62p64");
  expectChain(SetIface(nullptr, Value("v"), {"a"}), {"q0m4vd"}, "Map is required");

  JsonMap doc = J(R"({"a":"x"})");
  // SetString adds its own line to the two from the walk, so its token must come last in the
  // chain.
  expectChain(SetString(doc, "v", {"a", "b"}), {"j3tprh", "x62p64", "ihntfb"}, "\n>Setting string - ihntfb");
  // The same document is used again after the refused write, and a new key can still be set and
  // read back.
  EXPECT_FALSE(SetString(doc, "w", {"s"}));
  EXPECT_EQ(GetString(doc, {"s"}).first, "w");
}

}  // namespace
}  // namespace ezjson
