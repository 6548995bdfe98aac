#include "cloud/key/key.h"

#include <string_view>

#include "cloud/key/keys.h"

namespace key {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kLetters = 26;

// A uniform index below `range`: bytes at or above the largest multiple of `range` are thrown away,
// so no index is favoured by the remainder.
unsigned Draw(RandomPool::Hold& hold, unsigned range) {
  const unsigned limit = 256 - 256 % range;
  for (;;) {
    unsigned b = hold.Next();
    if (b < limit) {
      return b % range;
    }
  }
}

}  // namespace

std::string New(int n) { return New(n, berand()); }

std::string New(int n, RandomPool& pool) {
  if (n < 1) {
    return "";
  }
  std::string out;
  out.reserve(static_cast<size_t>(n));
  RandomPool::Hold hold(pool);
  out += kAlphabet[Draw(hold, kLetters)];
  for (int i = 1; i < n; ++i) {
    out += kAlphabet[Draw(hold, kAlphabet.size())];
  }
  return out;
}

}  // namespace key
