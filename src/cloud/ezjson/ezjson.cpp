// Walking and writing paths of keys, the deep copy, and the getters for lists of maps and rows.
#include "cloud/ezjson/ezjson.h"

#include <string>

namespace ezjson {
namespace {

// The member's value when the key is present (held with a value other than null), else nullptr.
const Value* present(const JsonMap& m, const std::string& key) {
  if (!m) {
    return nullptr;
  }
  auto it = m->find(key);
  if (it == m->end() || it->second.IsNull()) {
    return nullptr;
  }
  return &it->second;
}

// The path must not be empty, since end() - 1 would then be invalid; GetInterface checks this
// before it calls.
Path parentKeys(const Path& path) { return Path(path.begin(), path.end() - 1); }

// Walks to the parent of the last key, making maps for parents that are missing or null, then
// writes the value there. A failed write leaves the root unchanged: below a freshly made map
// everything is missing, so "not a map" can only arise before the first map is made.
errs::Error setInterface(const JsonMap& j_map, Value val, const Path& path) {
  if (path.empty()) {
    return errs::NewClnErr("nic0hc", "Path is required");
  }
  if (!j_map) {
    return errs::NewClnErr("q0m4vd", "Map is required");
  }
  JsonMap cur = j_map;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string& key = path[i];
    const Value* member = present(cur, key);
    if (!member) {
      JsonMap fresh = NewMap();
      (*cur)[key] = fresh;
      // The new map is already linked into its parent, so whatever is written through cur from
      // here on appears under the root.
      cur = fresh;
      continue;
    }
    const JsonMap* next = member->As<JsonMap>();
    if (!next) {
      return errs::TraceIfErr(errs::NewClnErr("j3tprh", key + " not a map"), "x62p64", "Key is: " + key);
    }
    cur = *next;
  }
  (*cur)[path.back()] = std::move(val);
  return errs::Error();
}

}  // namespace

// A null shared pointer counts as null just like nullptr_t. Because present() filters with this,
// the getters can dereference a map or list they obtained through it without another null test.
bool Value::IsNull() const {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return true;
        } else if constexpr (std::is_same_v<T, JsonMap> || std::is_same_v<T, List> || std::is_same_v<T, IntList> ||
                             std::is_same_v<T, MapList>) {
          return x == nullptr;
        } else {
          return false;
        }
      },
      v);
}

JsonMap NewMap() { return std::make_shared<MapData>(); }

List NewList() { return std::make_shared<ListData>(); }

errs::Result<JsonMap> Cycle(const JsonMap& doc) {
  // Going through text leaves the copy sharing no map or list with doc, and turns kinds that exist
  // only in memory into decoded ones: an int64_t 7 comes back as the Number "7". If encoding
  // fails, the pair holds doc itself, not a copy.
  auto [bytes, err] = Byteify(doc, false);
  if (err) {
    return {doc, errs::TraceIfErr(err, "c2byil", "Cycling")};
  }
  return DecodeStr(bytes);
}

// Follows the keys one map at a time; an empty path gives the root. The map returned with an error
// differs by cause: for a missing key it is the last map reached, for a member of another kind it
// is nullptr. Callers must therefore test the error, not the pointer.
errs::Result<JsonMap> GetMap(const JsonMap& j_map, const Path& path) {
  JsonMap cur = j_map;
  for (const std::string& key : path) {
    const Value* member = present(cur, key);
    if (!member) {
      return {cur, errs::NewClnErr("d2v0h1", key + " does not exist")};
    }
    const JsonMap* next = member->As<JsonMap>();
    if (!next) {
      return {nullptr, errs::NewClnErr("j3tprh", key + " not a map")};
    }
    cur = *next;
  }
  return {cur, errs::Error()};
}

errs::Result<Value> GetInterface(const JsonMap& j_map, const Path& path) {
  if (path.empty()) {
    return {Value(""), errs::NewClnErr("v6v3ai", "Path is required")};
  }
  // Splitting off the last key lets GetMap report a bad parent, while a missing last key gets its
  // own token below. A failure thus shows which part of the path was wrong.
  auto [parent, err] = GetMap(j_map, parentKeys(path));
  if (err) {
    return {Value(""), errs::TraceIfErr(err, "tmt0h6", "Getting interface.")};
  }
  const Value* member = present(parent, path.back());
  if (!member) {
    return {Value(""), errs::NewClnErr("gfj3n4", path.back() + " does not exist.")};
  }
  return {*member, errs::Error()};
}

errs::Error SetIface(const JsonMap& j_map, Value val, const Path& path) {
  return setInterface(j_map, std::move(val), path);
}

errs::Result<std::vector<JsonMap>> GetArrayOfMaps(const JsonMap& j_map, const Path& path) {
  auto [iface, err] = GetInterface(j_map, path);
  if (err) {
    return {{}, errs::TraceIfErr(err, "y0ezzo", "Getting array.")};
  }
  if (const MapList* typed = iface.As<MapList>()) {
    // The vector is copied but its elements are shared pointers: adding to the result leaves the
    // root alone, while writing into one of its maps changes the root.
    return {**typed, errs::Error()};
  }
  const List* list = iface.As<List>();
  if (!list) {
    return {{}, errs::NewClnErr("c0dxq4", path.back() + " is not an array of maps.")};
  }
  std::vector<JsonMap> maps;
  maps.reserve((*list)->size());
  for (const Value& item : **list) {
    const JsonMap* m = item.As<JsonMap>();
    // List items have not passed present(), so a null map pointer must be caught here. One
    // unsuitable item refuses the whole list, and the maps gathered so far are dropped.
    if (!m || !*m) {
      return {{}, errs::NewClnErr("ggxsfh", path.back() + " is not an array of maps.")};
    }
    maps.push_back(*m);
  }
  return {std::move(maps), errs::Error()};
}

errs::Result<List> GetRowArray(const JsonMap& j_map, int64_t row_num, const Path& path) {
  auto [iface, err] = GetInterface(j_map, path);
  if (err) {
    return {NewList(), errs::TraceIfErr(err, "dfghyu", "Getting array.")};
  }
  const List* rows = iface.As<List>();
  if (!rows) {
    return {NewList(), errs::NewClnErr("iwritf", path.back() + " is not an array of interface.")};
  }
  // The sign is tested before the cast to unsigned. With two rows, 0 and 1 pass, while 2 and -1
  // are out of bounds.
  if (row_num < 0 || static_cast<uint64_t>(row_num) >= (*rows)->size()) {
    return {NewList(), errs::NewClnErr("bekxlf", path.back() + " row_num is out of bounds.")};
  }
  const List* row = (**rows)[static_cast<size_t>(row_num)].As<List>();
  // The row comes straight from the list, so a null row pointer is still possible and is refused
  // like a row of another kind.
  if (!row || !*row) {
    return {NewList(), errs::NewClnErr("iwritf", path.back() + " is not an array of interface.")};
  }
  return {*row, errs::Error()};
}

}  // namespace ezjson
