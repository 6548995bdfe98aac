/*
 * Checks the session's URL and defaults, the exact text of a request body, and how replies are
 * opened and judged. The reply tests feed JSON text through the real decoder, so they cover the
 * envelope path and the type checks together. Some expectations pin error texts and printed
 * output, so a change of wording there shows up here.
 */
#include "ks6api/btcomm.h"

#include <gtest/gtest.h>

#include "ks6api/session.h"

namespace ks6api {
namespace {

TEST(ApiUrl, SchemePortAndPrefixRules) {
  struct Case {
    bool tls;
    const char* port;
    const char* prefix;
    const char* url;
  };
  // With TLS, port 8080 is left out of the URL just as an empty port is, while 8443 is kept.
  // Without TLS the port is written out, even when it is 80.
  const Case cases[] = {
      {false, "8080", "p", "http://h:8080/p/api"},   {true, "8080", "p", "https://h/p/api"},
      {true, "8443", "p", "https://h:8443/p/api"},   {false, "80", "p", "http://h:80/p/api"},
      {false, "", "", "http://h:8080/kestrane/api"}, {true, "", "", "https://h/kestrane/api"},
  };
  for (const Case& c : cases) {
    auto sess = NewSession(c.tls, "h", c.port, c.prefix);
    EXPECT_EQ(sess->ApiUrl(), c.url) << c.tls << " " << c.port << " " << c.prefix;
  }
}

TEST(NewSession, DefaultsAndEmptyIdentity) {
  auto sess = NewSession(false, "h", "", "");
  // Empty arguments are replaced in the session's own fields, not just while the URL is put
  // together.
  EXPECT_EQ(sess->Port, "8080");
  EXPECT_EQ(sess->Prefix, "kestrane");
  EXPECT_EQ(sess->Token, "");
  EXPECT_FALSE(sess->SkipCrtVerify);
  EXPECT_EQ(sess->LocalCaCrtFilePath, "");
}

// ">" in "T>" is escaped like every ">" the encoder writes; the server reads it back as "T>".
TEST(PackPl, DisconnectBodyIsTheTabIndentedEnvelope) {
  EXPECT_EQ(PackPl(NewParamListMap("SS_Disconnect")),
            "{\n\t\"o\": {\n\t\t\"i\": {\n\t\t\t\"T\\u003e\": \"jParameterList\",\n\t\t\t\"params\": {\n"
            "\t\t\t\t\"requestedDocumentID\": \"SS_Disconnect\"\n\t\t\t}\n\t\t}\n\t}\n}");
}

TEST(SetParam, PutsTheValueInsideParams) {
  auto pl = NewParamListMap("X");
  // SetParam takes the list by const reference, yet the change shows through `pl`: the const
  // covers the handle, not the map behind it.
  SetParam(pl, "FromAPI", true);
  EXPECT_TRUE(ezjson::GetBool(pl, {"params", "FromAPI"}).first);
  EXPECT_EQ(ezjson::GetString(pl, {"params", "requestedDocumentID"}).first, "X");
}

TEST(UnPackBtReplyDoc, TakesTheOneDocument) {
  auto [doc, err] = UnPackBtReplyDoc(R"({"o": {"i": {"cmds": [{"o": {"i": {"Success": true, "x": 1}}}]}}})");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(DocIsSuccess(doc));
}

TEST(UnPackBtReplyDoc, EnvelopeFailures) {
  struct Case {
    const char* body;
    const char* inError;
    const char* stdoutLine;  // what standard output must show, "" for nothing
  };
  // In turn: text that is not JSON, an envelope without "cmds", two documents, no document, and
  // one element that lacks its "o" level. Only the first two are also printed.
  const Case cases[] = {
      {"<html><body>Bad Gateway</body></html>", "w75lxygi4w", "w75lxygi4w"},
      {R"({"o": {"i": {}}})", "y0ezzo", "y0ezzo"},
      {R"({"o": {"i": {"cmds": [{"o": {"i": {}}}, {"o": {"i": {}}}]}}})", "cmds can only contain 1 element", ""},
      {R"({"o": {"i": {"cmds": []}}})", "cmds can only contain 1 element", ""},
      {R"({"o": {"i": {"cmds": [{"i": {"Success": true}}]}}})", "d2v0h1", ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    auto [doc, err] = UnPackBtReplyDoc(c.body);
    // Ends the capture before the expectations run, so that their failure messages do not land in
    // the captured text.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(err.Text().find(c.inError), std::string::npos) << c.body << ": " << err.Text();
    EXPECT_FALSE(DocIsSuccess(doc)) << c.body;
    if (*c.stdoutLine == '\0') {
      EXPECT_EQ(out, "") << c.body;
    } else {
      // The whole output is compared, so a second line or a missing line end fails too.
      EXPECT_EQ(out, err.Text() + "\n") << c.body;
    }
  }
}

TEST(DocIsSuccess, OnlyBooleanTrue) {
  struct Case {
    const char* json;
    bool success;
  };
  // Nothing is converted: the text "true" and the number 1 count as failure, just like null or a
  // missing key.
  const Case cases[] = {{R"({"Success": true})", true},    {R"({"Success": false})", false},
                        {R"({"Success": "true"})", false}, {R"({"Success": null})", false},
                        {R"({"Success": 1})", false},      {"{}", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(DocIsSuccess(ezjson::DecodeStr(c.json).first), c.success) << c.json;
  }
  EXPECT_EQ(docError(ezjson::DecodeStr(R"({"documentError": "no"})").first), "no");
  // A number is not turned into text, so 5 gives the empty string and not "5".
  EXPECT_EQ(docError(ezjson::DecodeStr(R"({"documentError": 5})").first), "");
}

}  // namespace
}  // namespace ks6api
