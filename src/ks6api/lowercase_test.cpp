#include "ks6api/lowercase.h"

#include <gtest/gtest.h>

namespace ks6api {
namespace {

TEST(ToLowerUnicode, EveryScriptsSimpleMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"South CLINIC 12", "south clinic 12"},
      {"ÀÉÎÕÜ ÇÑ ×÷", "àéîõü çñ ×÷"},            // Latin-1; the signs stay
      {"ĀĂĄ ĹĽ ŸŹŻŽ", "āăą ĺľ ÿźżž"},            // Latin Extended-A, both pair alignments
      {"İ", "i"},                                // dotted capital I maps to a plain i
      {"ΑΘΗΝΑ ΆΈΏ Σ", "αθηνα άέώ σ"},            // Greek, with tonos
      {"МОСКВА ЁЖ Ѣ", "москва ёж ѣ"},            // Cyrillic, with the extended pairs
      {"ẞ Ạ", "ß ạ"},                            // Latin Extended Additional
      {"Ａｂ", "ａｂ"},                          // full width
      {"日本 €", "日本 €"},                      // no case: unchanged
      {"A\xff\xc3Z", "a\xff\xc3z"},              // invalid bytes pass through
      {"\xC1\x81", "\xC1\x81"},                  // overlong "A" (two bytes) is not a letter
      {"\xE0\x81\x81", "\xE0\x81\x81"},          // overlong "A" (three bytes)
      {"\xF0\x80\x90\x80", "\xF0\x80\x90\x80"},  // overlong U+0400, which would map to U+0450
      {"\xC0\x80Z", "\xC0\x80z"},                // overlong NUL
      {"\xED\xA0\x80", "\xED\xA0\x80"},          // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // past U+10FFFF
      {"\xF7\xBF\xBF\xBF", "\xF7\xBF\xBF\xBF"},  // past U+10FFFF, largest four-byte form
      {"ƁƎ ǅ Ȼ", "ɓǝ ǆ ȼ"},                      // Latin Extended-B, a title-case digraph
      {"\u212A \u2126 \u212B", "k ω å"},         // Kelvin, Ohm and Angstrom signs map to letters
      {"Ⅻ Ⓐ", "ⅻ ⓐ"},                            // Roman numerals, circled letters
      {"ႠᏀ", "ⴀꮐ"},                          // Georgian, Cherokee
      {"ⰀⲀ", "ⰰⲁ"},                              // Glagolitic, Coptic
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret (four UTF-8 bytes)
      {"ß ı ſ ǆ", "ß ı ſ ǆ"},                    // already lower case: unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toLowerUnicode(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace ks6api
