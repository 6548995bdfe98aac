// Integers from decimal text, from in-memory integers and from whole floating numbers.
#include <charconv>
#include <cmath>
#include <string>

#include "cloud/ezjson/ezjson.h"

namespace ezjson {
namespace {

// Base 10, an optional sign, digits only, within 64 bits.
bool parseInt(std::string_view text, int64_t* out) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. Without the second
  // check "+-5" would then pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return false;
    }
  }
  // from_chars stops at the first character it cannot use, so the end must be compared too: "12x"
  // and "2e3" are refused. `*out` may already be set when the result is false.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string shortest(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// The names are looked up by variant index, so they must follow the order of Value::Variant. The
// assertion catches a change in the count but not in the order.
const char* kindName(const Value& v) {
  static constexpr const char* kNames[] = {"null", "string", "number", "bool",         "list",
                                           "map",  "int64",  "double", "list of ints", "list of maps"};
  static_assert(std::size(kNames) == std::variant_size_v<Value::Variant>);
  return v.IsNull() ? "null" : kNames[v.v.index()];
}

}  // namespace

// A Number must be spelled as an integer, so "2.0" and "2e3" are refused, while the in-memory
// double 2.0 gives 2. Text is refused even when it holds only digits.
errs::Result<int64_t> IfaceToInt(const Value& iface) {
  if (const Number* n = iface.As<Number>()) {
    int64_t i = 0;
    if (!parseInt(n->text, &i)) {
      return {0, errs::NewClnErr("mmkurv", "number is not an integer: " + n->text)};
    }
    return {i, errs::Error()};
  }
  // A fraction or NaN fails the trunc comparison and gets the same error as a value beyond 64
  // bits.
  if (const double* d = iface.As<double>()) {
    // 2^63 is exact as a double; every whole double below it and from -2^63 up fits.
    if (std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return {static_cast<int64_t>(*d), errs::Error()};
    }
    return {0, errs::NewClnErr("mpsrtu", "number is out of range: " + shortest(*d))};
  }
  if (const int64_t* i = iface.As<int64_t>()) {
    return {*i, errs::Error()};
  }
  return {0, errs::NewClnErr("pjex5i", std::string("value is type ") + kindName(iface) + ", not an int.")};
}

errs::Result<int64_t> GetInt(const JsonMap& j_map, const Path& path) {
  auto [iface, err] = GetInterface(j_map, path);
  if (err) {
    return {0, errs::TraceIfErr(err, "c2z0js", "Setting int")};
  }
  auto [i, convErr] = IfaceToInt(iface);
  if (convErr) {
    return {0, errs::TraceIfErr(convErr, "nhgx12", "Key is " + path.back())};
  }
  return {i, errs::Error()};
}

errs::Result<std::vector<int64_t>> GetArrayOfInts(const JsonMap& j_map, const Path& path) {
  auto [iface, err] = GetInterface(j_map, path);
  if (err) {
    return {{}, errs::TraceIfErr(err, "r09ikf", "Getting array.")};
  }
  // A list already typed as ints is copied out without checking its items.
  if (const IntList* typed = iface.As<IntList>()) {
    return {**typed, errs::Error()};
  }
  const List* list = iface.As<List>();
  if (!list) {
    return {{}, errs::NewClnErr("r9ri34", path.back() + " is not an array of ints.")};
  }
  std::vector<int64_t> ints;
  ints.reserve((*list)->size());
  // One item that is not an integer fails the whole call: [1,"2"] returns an empty vector, not
  // {1}.
  for (const Value& item : **list) {
    auto [i, convErr] = IfaceToInt(item);
    if (convErr) {
      return {{}, errs::NewClnErr("onc34s", path.back() + " is not an array of ints.")};
    }
    ints.push_back(i);
  }
  return {std::move(ints), errs::Error()};
}

}  // namespace ezjson
