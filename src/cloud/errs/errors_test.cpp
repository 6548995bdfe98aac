/*
 * Checks the texts that the error helpers build: the stamped line of a new failure, the chain that
 * wrapping produces, and the zone suffix under several time zones. The zone test changes the TZ
 * variable of the whole process and puts the earlier text back at its end.
 */
#include "cloud/errs/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace errs {
namespace {

TEST(Errors, NewClnErrCarriesMessageTagAndStamp) {
  Error e = NewClnErr("d2v0h1", "a does not exist");
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::regex_match(
      e.Text(), std::regex(R"(a does not exist - d2v0h1 - \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << e.Text();
}

TEST(Errors, AbsentStaysAbsent) {
  EXPECT_FALSE(ErrIfErr("t", Error()));
  EXPECT_FALSE(TraceIfErr(Error(), "t", "m"));
  // An empty token is found in any string, even an empty one, so only the test for success inside
  // HasToken can give false here.
  EXPECT_FALSE(HasToken(Error(), ""));
}

TEST(Errors, TraceBuildsAChainThatHasTokenSearches) {
  Error inner = Error::New("x does not exist. - gfj3n4 - now");
  Error chain = TraceIfErr(TraceIfErr(inner, "l1752e", "Getting string"), "ab12", "Outer");
  EXPECT_EQ(chain.Text(), "x does not exist. - gfj3n4 - now\n>Getting string - l1752e\n>Outer - ab12");
  EXPECT_TRUE(HasToken(chain, "gfj3n4"));
  EXPECT_FALSE(HasToken(chain, "GFJ3N4"));
  Error tagged = ErrIfErr("w75lxygi4w", Error::New("bad"));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // changing stamp after it is left out.
  EXPECT_EQ(tagged.Text().rfind("bad - w75lxygi4w - ", 0), 0u);
}

// Sets the process's time zone from a POSIX TZ text; both C runtimes read TZ at tzset.
void SetZone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz);
  _tzset();
#else
  // An empty text stands for "was not set", which is how the zone test hands back a missing TZ.
  if (tz[0] == '\0') {
    unsetenv("TZ");
  } else {
    setenv("TZ", tz, 1);
  }
  tzset();
#endif
}

TEST(Errors, StampEndsInZoneOffset) {
  struct Case {
    const char* tz;
    const char* suffix;
  };
  const char* saved = std::getenv("TZ");
  // The text is copied because later changes to the environment may invalidate the pointer from
  // getenv.
  std::string old = saved ? saved : "";
  // POSIX counts zones westwards, so the signs are reversed: "CET-1" lies one hour east of UTC and
  // must end in "+01:00".
  for (Case c : {Case{"UTC0", "Z"}, Case{"CET-1", "+01:00"}, Case{"EST5", "-05:00"}, Case{"IST-5:30", "+05:30"}}) {
    SetZone(c.tz);
    std::string stamp = Rfc3339Now();
    EXPECT_TRUE(stamp.ends_with(c.suffix)) << c.tz << " " << stamp;
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << stamp;
  }
  SetZone(old.c_str());
}

}  // namespace
}  // namespace errs
