// Decoding into our own value tree through RapidJSON's SAX reader: its DOM would turn numbers kept
// as text into strings, and we must tell the two apart.
#include <rapidjson/error/en.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <string>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "cloud/ezjson/utf8.h"

namespace ezjson {
namespace {

// Server replies are outside input: a few thousand nested brackets would otherwise recurse the reader
// (and every later walk of the tree) off the end of the stack.
constexpr size_t kMaxDepth = 512;

constexpr unsigned kParseFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;

class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
 public:
  using SizeType = rapidjson::SizeType;

  bool Null() { return put(Value()); }
  bool Bool(bool b) { return put(Value(b)); }
  bool RawNumber(const char* text, SizeType length, bool) { return put(Value(Number{std::string(text, length)})); }
  // Text that is not UTF-8 gets U+FFFD for each stray byte, as a standard JSON reader does, so a
  // hand-edited file in a legacy code page reads the same here as on the wire.
  bool String(const char* text, SizeType length, bool) { return put(Value(validUtf8({text, length}))); }
  bool Key(const char* text, SizeType length, bool) {
    key_ = validUtf8({text, length});
    return true;
  }
  bool StartObject() {
    JsonMap map = NewMap();
    if (open_.empty() && !root_) {
      root_ = map;
    } else if (!put(Value(map))) {
      return false;
    }
    return push(Frame{map.get(), nullptr});
  }
  bool EndObject(SizeType) {
    open_.pop_back();
    return true;
  }
  bool StartArray() {
    List list = NewList();
    return put(Value(list)) && push(Frame{nullptr, list.get()});
  }
  bool EndArray(SizeType) {
    open_.pop_back();
    return true;
  }

  // Empty when the reader itself failed.
  const std::string& refusal() const { return refusal_; }
  // The decoded map; an empty one for a top-level null.
  JsonMap root() const { return root_ ? root_ : NewMap(); }

 private:
  // The container being filled: exactly one of the two is set.
  struct Frame {
    MapData* map;
    ListData* list;
  };

  bool put(Value value) {
    if (open_.empty()) {
      if (value.As<std::nullptr_t>()) {
        return true;
      }
      refusal_ = "the JSON value is not an object";
      return false;
    }
    Frame& top = open_.back();
    if (top.map) {
      (*top.map)[key_] = std::move(value);
    } else {
      top.list->push_back(std::move(value));
    }
    return true;
  }

  bool push(Frame frame) {
    if (open_.size() >= kMaxDepth) {
      refusal_ = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    open_.push_back(frame);
    return true;
  }

  JsonMap root_;
  std::vector<Frame> open_;
  std::string key_;
  std::string refusal_;
};

template <class Stream>
errs::Result<JsonMap> decodeFrom(Stream& in) {
  TreeBuilder builder;
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kParseFlags>(in, builder);
  if (ok) {
    return {builder.root(), errs::Error()};
  }
  std::string text = builder.refusal();
  if (text.empty()) {
    text = std::string(rapidjson::GetParseError_En(ok.Code())) + " (at byte " + std::to_string(ok.Offset()) + ")";
  }
  return {NewMap(), errs::NewClnErr("w75lxygi4w", text)};
}

}  // namespace

errs::Result<JsonMap> Decode(std::istream& r) {
  rapidjson::IStreamWrapper in(r);
  return decodeFrom(in);
}

errs::Result<JsonMap> DecodeStr(std::string_view json_str) {
  rapidjson::MemoryStream in(json_str.data(), json_str.size());
  return decodeFrom(in);
}

}  // namespace ezjson
