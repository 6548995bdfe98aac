// Text members: a JSON number is not text, even though it is held as its decimal text.
#include "cloud/ezjson/ezjson.h"

namespace ezjson {

errs::Result<std::string> IfaceToString(const Value& iface) {
  if (const std::string* s = iface.As<std::string>()) {
    return {*s, errs::Error()};
  }
  return {std::string(), errs::NewClnErr("wrst3z", "not a string")};
}

errs::Result<std::string> GetString(const JsonMap& j_map, const Path& path) {
  auto [iface, err] = GetInterface(j_map, path);
  if (err) {
    return {std::string(), errs::TraceIfErr(err, "l1752e", "Getting string")};
  }
  auto [s, kindErr] = IfaceToString(iface);
  if (kindErr) {
    return {std::string(), errs::NewClnErr("mu3n13", path.back() + " is not a string")};
  }
  return {std::move(s), errs::Error()};
}

errs::Error SetString(const JsonMap& j_map, std::string val, const Path& path) {
  return errs::TraceIfErr(SetIface(j_map, Value(std::move(val)), path), "ihntfb", "Setting string");
}

}  // namespace ezjson
