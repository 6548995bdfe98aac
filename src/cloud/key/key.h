// Short random texts: connection ids, acknowledgement control ids and the random head of account
// passwords.
#pragma once

#include <string>

namespace key {

class RandomPool;

// n characters of "A".."Z" then "0".."9", the first always a letter, each drawn uniformly from the
// system's cryptographic random source; "" for n < 1. Safe to call from any thread.
std::string New(int n);

// The same, drawn from `pool`.
std::string New(int n, RandomPool& pool);

}  // namespace key
