#include "ks6api/lowercase.h"

#include <gtest/gtest.h>

namespace ks6api {
namespace {

TEST(ToLowerUnicode, CoveredScripts) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"South CLINIC 12", "south clinic 12"},
      {"ÀÉÎÕÜ ÇÑ ×÷", "àéîõü çñ ×÷"},  // Latin-1; the signs stay
      {"ĀĂĄ ĹĽ ŸŹŻŽ", "āăą ĺľ ÿźżž"},  // Latin Extended-A, both pair alignments
      {"İ", "i"},                      // dotted capital I maps to a plain i
      {"ΑΘΗΝΑ ΆΈΏ Σ", "αθηνα άέώ σ"},  // Greek, with tonos
      {"МОСКВА ЁЖ Ѣ", "москва ёж ѣ"},  // Cyrillic, with the extended pairs
      {"ẞ Ạ", "ß ạ"},                  // Latin Extended Additional
      {"Ａｂ", "ａｂ"},                // full width
      {"日本 €", "日本 €"},            // no case: unchanged
      {"A\xff\xc3Z", "a\xff\xc3z"},    // invalid bytes pass through
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace ks6api
