// Booleans: only a JSON true or false counts; the text "true" does not.
#include "cloud/ezjson/ezjson.h"

namespace ezjson {

errs::Result<bool> IfaceToBool(const Value& iface) {
  if (const bool* b = iface.As<bool>()) {
    return {*b, errs::Error()};
  }
  return {false, errs::NewClnErr("dsb59k", "not a bool")};
}

errs::Result<bool> GetBool(const JsonMap& j_map, const Path& path) {
  auto [iface, err] = GetInterface(j_map, path);
  if (err) {
    return {false, errs::TraceIfErr(err, "cdqmrr", "Getting bool.")};
  }
  auto [b, kindErr] = IfaceToBool(iface);
  if (kindErr) {
    return {false, errs::NewClnErr("z44u2v", path.back() + " is not a bool")};
  }
  return {b, errs::Error()};
}

}  // namespace ezjson
