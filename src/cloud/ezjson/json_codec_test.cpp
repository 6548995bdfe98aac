/*
 * Runs the decoder, the encoder, PrettyPrint and Cycle against tables of inputs and exact expected
 * text. Decode cases are checked by encoding the result again in compact form, so those checks
 * rest on Byteify as well. An empty expected text marks a case that must fail, and the test then
 * looks for the error token. The nesting cases sit on both sides of the 512 level limit which
 * decoder and encoder share.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>

#include "cloud/ezjson/ezjson.h"

namespace ezjson {
namespace {

// Repeats the opening and closing text `levels` times around `inner`. Inside {"a":...}, 511 arrays
// make 512 open containers, the most allowed, and 512 arrays make 513.
std::string nested(int levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += open;
  }
  text += inner;
  for (int i = 0; i < levels; ++i) {
    text += close;
  }
  return text;
}

// Decoding then compact encoding shows every kind and every number text exactly.
TEST(Decode, Cases) {
  struct Case {
    const char* name;
    std::string input;
    std::string compact;  // the decoded map encoded again; "" when decoding must fail
    // A part of the error text, looked for only in cases whose `compact` is empty.
    const char* reason = "";
  };
  const Case cases[] = {
      {"trailing bytes ignored", R"({"a":1} stray {)", R"({"a":1})"},
      {"numbers stay text", R"({"a":12,"b":-3,"c":1.5,"d":2e3,"e":"2e3","f":-0.10,"g":12345678901234567890123})",
       R"({"a":12,"b":-3,"c":1.5,"d":2e3,"e":"2e3","f":-0.10,"g":12345678901234567890123})"},
      {"nested kinds", R"( {"e":[1,true,null,{"x":1.0E+2}],"m":{"n":false}} )",
       R"({"e":[1,true,null,{"x":1.0E+2}],"m":{"n":false}})"},
      {"surrogate pair", R"({"u":"\u00e9\ud83d\ude00"})", "{\"u\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
      {"invalid UTF-8 becomes U+FFFD per byte",
       "{\"k\xff\":\"a\xc3"
       "b\xed\xa0\x80\"}",
       "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"literal null", "null", "{}"},
      {"deepest allowed", "{\"a\":" + nested(511, "[", "", "]") + "}", "{\"a\":" + nested(511, "[", "", "]") + "}"},
      {"top-level array", "[1]", "", "not an object"},
      {"top-level text", R"("x")", "", "not an object"},
      {"empty", "", "", "empty"},
      {"bad syntax", R"({"a":})", "", "Invalid value"},
      {"leading zero", R"({"a":01})", "", "comma"},
      {"too deep", "{\"a\":" + nested(512, "[", "", "]") + "}", "", "deeper than 512"},
      {"too deep objects", nested(513, "{\"k\":", "1", "}"), "", "deeper than 512"},
      // RapidJSON refuses these two where Go's reader would not (recorded deviations).
      {"exponent past the double range", R"({"a":1e400})", "", "Number too big"},
      {"lone surrogate escape", R"({"a":"\ud800"})", "", "surrogate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input goes through both entry points, which must agree on the result and on the error.
    for (bool fromStream : {false, true}) {
      // Built anew on each pass, because decoding uses up the stream.
      std::istringstream in(c.input);
      auto [m, err] = fromStream ? Decode(in) : DecodeStr(c.input);
      // A failed decode also hands back a map, an empty one, so callers may dereference it without
      // a check.
      ASSERT_NE(m, nullptr);
      if (c.compact.empty()) {
        EXPECT_TRUE(errs::HasToken(err, "w75lxygi4w"));
        EXPECT_NE(err.Text().find(c.reason), std::string::npos) << err.Text();
        EXPECT_TRUE(m->empty());
        continue;
      }
      ASSERT_FALSE(err) << err.Text();
      // Byteify sorts the keys, so the expected text does not depend on the order in which the map
      // holds them.
      EXPECT_EQ(Byteify(m, false).first, c.compact);
    }
  }
}

// The characters 28 arrive once as a number and once as text. As<> tells them apart by the stored
// kind, at the top level and inside a list.
TEST(Decode, NumbersAreNumbersAndTextIsText) {
  auto [m, err] = DecodeStr(R"({"n":28,"s":"28","l":[28]})");
  ASSERT_FALSE(err);
  EXPECT_EQ(*(*m)["n"].As<Number>(), Number{"28"});
  EXPECT_EQ(*(*m)["s"].As<std::string>(), "28");
  EXPECT_EQ(*(*(*m)["l"].As<List>())->at(0).As<Number>(), Number{"28"});
}

// Builds a shared map from literal members. Nested maps are shared pointers, so wrapping one in
// another copies the pointer and not the tree below it.
JsonMap M(std::initializer_list<std::pair<const std::string, Value>> members) {
  return std::make_shared<MapData>(members);
}

TEST(Byteify, Cases) {
  // This map contains its own pointer, so walking it has no natural end and only the depth limit
  // stops the encoder.
  JsonMap selfHolding = NewMap();
  (*selfHolding)["me"] = selfHolding;
  JsonMap deep = NewMap();
  // One empty map wrapped 511 times gives 512 levels, which must encode. The "too deep" case wraps
  // it once more and must fail, although the innermost map is empty.
  for (int i = 1; i < 512; ++i) {
    deep = M({{"k", deep}});
  }
  struct Case {
    const char* name;
    JsonMap in;
    std::string compact;  // "" when encoding must fail
    // When left empty, the indented text is not compared, but encoding it must still succeed.
    std::string pretty = "";
  };
  const Case cases[] = {
      {"byte order of keys and html escapes", M({{"b", "x"}, {"a", M({{"t", "<"}})}}),
       R"({"a":{"t":"\u003c"},"b":"x"})", "{\n\t\"a\": {\n\t\t\"t\": \"\\u003c\"\n\t},\n\t\"b\": \"x\"\n}"},
      {"upper case and non-ASCII keys", M({{"\xc3\xa9", 1}, {"a", 2}, {"B", 3}}), "{\"B\":3,\"a\":2,\"\xc3\xa9\":1}"},
      {"escapes", M({{"s", "\"\\/\b\f\n\r\t\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9"}}),
       R"({"s":"\"\\/\b\f\n\r\t\u0001\u003c\u003e\u0026\u2028\u2029)"
       "\xc3\xa9\"}"},
      {"invalid UTF-8 replaced",
       M({{"s",
           "a\xff"
           "b\xed\xa0\x80"
           "c\xc3"}}),
       R"({"s":"a\ufffdb\ufffd\ufffd\ufffdc\ufffd"})"},
      {"numbers verbatim", M({{"n", Number{"-0.10"}}, {"e", Number{"2E+3"}}}), R"({"e":2E+3,"n":-0.10})"},
      {"in-memory kinds",
       M({{"i", int64_t{-7}},
          {"d", 2.5},
          {"il", std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{1, 2})},
          {"ml", std::make_shared<std::vector<JsonMap>>(std::vector<JsonMap>{M({{"x", true}}), nullptr})},
          {"z", nullptr}}),
       R"({"d":2.5,"i":-7,"il":[1,2],"ml":[{"x":true},null],"z":null})",
       "{\n\t\"d\": 2.5,\n\t\"i\": -7,\n\t\"il\": [\n\t\t1,\n\t\t2\n\t],\n\t\"ml\": [\n\t\t{\n\t\t\t\"x\": "
       "true\n\t\t},\n\t\tnull\n"
       "\t],\n\t\"z\": null\n}"},
      {"empty containers", M({{"m", NewMap()}, {"l", NewList()}}), R"({"l":[],"m":{}})",
       "{\n\t\"l\": [],\n\t\"m\": {}\n}"},
      {"deepest allowed", deep, nested(511, "{\"k\":", "{}", "}")},
      {"invalid number", M({{"n", Number{"1."}}}), ""},
      {"not a number", M({{"d", std::numeric_limits<double>::quiet_NaN()}}), ""},
      {"infinity", M({{"d", std::numeric_limits<double>::infinity()}}), ""},
      {"too deep", M({{"k", deep}}), ""},
      {"holds itself", selfHolding, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [compact, cerr] = Byteify(c.in, false);
    auto [pretty, perr] = Byteify(c.in, true);
    if (c.compact.empty()) {
      // The token depends on the form asked for: y9xl0j for compact, awuw6r for indented.
      EXPECT_TRUE(errs::HasToken(cerr, "y9xl0j")) << cerr.Text();
      EXPECT_TRUE(errs::HasToken(perr, "awuw6r")) << perr.Text();
      // A failure midway returns no text at all, not the part written so far.
      EXPECT_EQ(compact, "");
      continue;
    }
    ASSERT_FALSE(cerr) << cerr.Text();
    ASSERT_FALSE(perr) << perr.Text();
    EXPECT_EQ(compact, c.compact);
    if (!c.pretty.empty()) {
      EXPECT_EQ(pretty, c.pretty);
    }
    EXPECT_EQ(Byteify(DecodeStr(pretty).first, false).first, Byteify(Cycle(c.in).first, false).first);
  }
  (*selfHolding).clear();  // break the cycle so the test leaks nothing
}

TEST(PrettyPrint, TwoSpacesAndFinalLineBreak) {
  std::ostringstream out;
  PrettyPrint(M({{"b", M({{"l", std::make_shared<ListData>(ListData{Number{"1"}, "&"})}})}, {"a", true}}), out);
  EXPECT_EQ(out.str(), "{\n  \"a\": true,\n  \"b\": {\n    \"l\": [\n      1,\n      \"\\u0026\"\n    ]\n  }\n}\n");

  // An infinity cannot be encoded, and the stream must then receive nothing, not even the final
  // line break.
  std::ostringstream none;
  PrettyPrint(M({{"d", std::numeric_limits<double>::infinity()}}), none);
  EXPECT_EQ(none.str(), "");
}

TEST(Cycle, CopiesIntoDecodedForm) {
  // Kept in a variable so that its pointer can be compared with the one in the copy.
  List rows = std::make_shared<ListData>(ListData{int64_t{5}});
  JsonMap doc = M({{"n", int64_t{42}},
                   {"f", 3.0},
                   {"il", std::make_shared<std::vector<int64_t>>(std::vector<int64_t>{28, 13})},
                   {"rows", rows}});
  auto [copy, err] = Cycle(doc);
  ASSERT_FALSE(err);
  ASSERT_NE(copy, doc);
  EXPECT_EQ(*(*copy)["n"].As<Number>(), Number{"42"});
  // The double 3.0 is written in its shortest form, so it comes back as the number text "3".
  EXPECT_EQ(*(*copy)["f"].As<Number>(), Number{"3"});
  // A typed list of ints returns as a general List of Number values, the only list form the
  // decoder builds.
  const List* il = (*copy)["il"].As<List>();
  ASSERT_NE(il, nullptr);
  EXPECT_EQ(*(*il)->at(1).As<Number>(), Number{"13"});
  const List* copiedRows = (*copy)["rows"].As<List>();
  ASSERT_NE(copiedRows, nullptr);
  // Different pointers show that nested containers are copied too, so a change to the copy leaves
  // the source alone.
  EXPECT_NE(*copiedRows, rows);

  JsonMap bad = M({{"d", std::numeric_limits<double>::quiet_NaN()}});
  auto [same, cerr] = Cycle(bad);
  // On failure Cycle returns the very map it was given, not an empty one.
  EXPECT_EQ(same, bad);
  EXPECT_TRUE(errs::HasToken(cerr, "y9xl0j"));
  // The error carries the encoder's token and, on a line of its own, the trace added by Cycle.
  EXPECT_NE(cerr.Text().find("\n>Cycling - c2byil"), std::string::npos) << cerr.Text();
}

}  // namespace
}  // namespace ezjson
