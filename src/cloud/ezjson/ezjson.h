// JSON maps: decoding with numbers kept as their decimal text, encoding with sorted keys, and
// typed access to one member addressed by a path of keys. Maps and lists are shared objects:
// what a getter returns is the very object held inside the root, so writing into it changes
// the root. A key that holds null counts as absent everywhere.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cloud/errs/errors.h"

namespace ezjson {

struct Value;
using MapData = std::unordered_map<std::string, Value>;
using JsonMap = std::shared_ptr<MapData>;  // nullptr is an absent map
using ListData = std::vector<Value>;
using List = std::shared_ptr<ListData>;
using IntList = std::shared_ptr<std::vector<int64_t>>;
using MapList = std::shared_ptr<std::vector<JsonMap>>;

// A JSON number held as its decimal text exactly as written ("12", "-0.10", "2e3").
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

// A loosely typed value. Decoded JSON gives null, text, Number, bool, List or JsonMap; maps built
// in memory may also hold int64_t, double, IntList and MapList.
struct Value {
  using Variant =
      std::variant<std::nullptr_t, std::string, Number, bool, List, JsonMap, int64_t, double, IntList, MapList>;
  Variant v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Number n) : v(std::move(n)) {}
  Value(bool b) : v(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v(static_cast<int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(List l) : v(std::move(l)) {}
  Value(JsonMap m) : v(std::move(m)) {}
  Value(IntList l) : v(std::move(l)) {}
  Value(MapList l) : v(std::move(l)) {}

  bool IsNull() const;  // JSON null, or an absent map/list pointer
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
};

// A path of keys from a root map; every key but the last names a nested map.
using Path = std::vector<std::string>;

JsonMap NewMap();
List NewList();

// Reads the first JSON value only; bytes after it are ignored. Maps and lists nested deeper than
// 512 levels are refused, by the encoder too. Each byte of text that is not UTF-8 becomes U+FFFD.
errs::Result<JsonMap> Decode(std::istream& r);
errs::Result<JsonMap> DecodeStr(std::string_view json_str);
// Compact, or pretty with one tab per level. Keys in ascending byte order, numbers verbatim, <, >, &,
// U+2028 and U+2029 escaped, invalid UTF-8 written as U+FFFD; NaN and infinities fail.
errs::Result<std::string> Byteify(const JsonMap& json_map, bool pretty);
// Appends `s` to `out` as a JSON string, escaped as Byteify escapes it (invalid UTF-8 as U+FFFD),
// for writers that put out JSON of a fixed shape without building a map.
void AppendQuoted(std::string& out, std::string_view s);
// Two spaces per level and a final line break; failures are ignored.
void PrettyPrint(const JsonMap& m, std::ostream& w);
// PrettyPrint's bytes, for callers that must know whether encoding failed.
errs::Result<std::string> PrettyBytes(const JsonMap& m);
// A deep copy in decoded form.
errs::Result<JsonMap> Cycle(const JsonMap& doc);

errs::Result<JsonMap> GetMap(const JsonMap& j_map, const Path& path);
errs::Result<Value> GetInterface(const JsonMap& j_map, const Path& path);
errs::Error SetIface(const JsonMap& j_map, Value val, const Path& path);
errs::Error SetString(const JsonMap& j_map, std::string val, const Path& path);
errs::Result<std::string> GetString(const JsonMap& j_map, const Path& path);
errs::Result<bool> GetBool(const JsonMap& j_map, const Path& path);
errs::Result<int64_t> GetInt(const JsonMap& j_map, const Path& path);
errs::Result<std::vector<int64_t>> GetArrayOfInts(const JsonMap& j_map, const Path& path);
errs::Result<std::vector<JsonMap>> GetArrayOfMaps(const JsonMap& j_map, const Path& path);
// The row list itself (shared with the root), or an empty list on error.
errs::Result<List> GetRowArray(const JsonMap& j_map, int64_t row_num, const Path& path);

errs::Result<int64_t> IfaceToInt(const Value& iface);
errs::Result<bool> IfaceToBool(const Value& iface);
errs::Result<std::string> IfaceToString(const Value& iface);

}  // namespace ezjson
