// Encoding by hand rather than through RapidJSON's writer: the escaping (HTML characters, U+2028/9,
// invalid UTF-8 replaced) and the verbatim numbers are ours to decide.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/ezjson/ezjson.h"
#include "cloud/ezjson/utf8.h"

namespace ezjson {
namespace {

// The decoder's limit too: every map we decode can be encoded, and a map that holds itself fails
// instead of recursing for ever.
constexpr size_t kMaxDepth = 512;

// Joins several lambdas into one object whose overloads std::visit chooses between. An exact match
// beats a conversion, so bool, int64_t and double each reach their own lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
  // `i` is the first character not yet accepted; each part of the grammar moves it on.
  size_t i = 0;
  // Takes a run of digits and reports whether there was at least one, which is what refuses "1."
  // and "2e".
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      ++i;
    }
    return i > start;
  };
  if (i < t.size() && t[i] == '-') {
    ++i;
  }
  // A leading zero ends the integer part. For "01" `i` stops at 1, no later part takes the second
  // digit, and the final length check fails.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) {
      return false;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
      ++i;
    }
    if (!digits()) {
      return false;
    }
  }
  return i == t.size();
}

// Walks a value tree and appends its text to `out_`. The writing methods return false to stop the
// whole walk, and whichever one refuses sets `failure_` first. An Encoder serves one call of
// encode(), since its output is moved out and its state is not reset.
class Encoder {
 public:
  // An empty indent writes the compact form.
  explicit Encoder(std::string_view indent) : indent_(indent) {}

  errs::Result<std::string> encode(const JsonMap& m) {
    // Starts at level 0, as nothing encloses the top map. On failure the partial text in `out_` is
    // dropped.
    if (!value(Value(m), 0)) {
      return {std::string(), errs::Error::New(failure_)};
    }
    return {std::move(out_), errs::Error()};
  }

 private:
  // `level`: how many containers enclose the value.
  bool value(const Value& v, size_t level) {
    // A null container pointer is written as null. Items that may hold containers go back through
    // value() one level deeper, so the depth check covers them; plain ints need no level.
    return std::visit(
        Overloaded{
            [&](std::nullptr_t) { return raw("null"); },
            [&](const std::string& s) { return string(s); },
            [&](const Number& n) { return number(n.text); },
            [&](bool b) { return raw(b ? "true" : "false"); },
            [&](int64_t i) { return raw(std::to_string(i)); },
            [&](double d) { return floating(d); },
            [&](const JsonMap& m) { return m ? map(*m, level) : raw("null"); },
            [&](const List& l) {
              return l ? list(*l, level, [&](const Value& item) { return value(item, level + 1); }) : raw("null");
            },
            [&](const IntList& l) {
              return l ? list(*l, level, [&](int64_t item) { return raw(std::to_string(item)); }) : raw("null");
            },
            [&](const MapList& l) {
              return l ? list(*l, level, [&](const JsonMap& item) { return value(item, level + 1); }) : raw("null");
            },
        },
        v.v);
  }

  bool map(const MapData& m, size_t level) {
    // Checked before the empty case, so an empty map below the limit's last level is refused as
    // well.
    if (!enter(level)) {
      return false;
    }
    if (m.empty()) {
      return raw("{}");
    }
    // Pointers are sorted, not copies of the members; they hold because the map is not changed
    // during the walk.
    std::vector<const MapData::value_type*> members;
    members.reserve(m.size());
    for (const auto& member : m) {
      members.push_back(&member);
    }
    // Compares keys by unsigned byte, so "B" (0x42) comes before "a" (0x61), and both before "é"
    // (0xC3 0xA9).
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out_ += '{';
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) {
        out_ += ',';
      }
      newline(level + 1);
      string(members[i]->first);
      out_ += indent_.empty() ? ":" : ": ";
      if (!value(members[i]->second, level + 1)) {
        return false;
      }
    }
    // The closing bracket goes one level further out than the members.
    newline(level);
    return raw("}");
  }

  // Shared by the three list kinds; `each` writes one item and returns false to abandon the list.
  template <class Items, class Each>
  bool list(const Items& items, size_t level, Each each) {
    if (!enter(level)) {
      return false;
    }
    if (items.empty()) {
      return raw("[]");
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        out_ += ',';
      }
      newline(level + 1);
      if (!each(items[i])) {
        return false;
      }
    }
    newline(level);
    return raw("]");
  }

  bool enter(size_t level) {
    // Levels count from 0, so 511 is the last one accepted and gives 512 nested containers.
    if (level >= kMaxDepth) {
      failure_ = "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    return true;
  }

  // Does nothing in the compact form. With a tab as indent, level 2 gives a line break and two
  // tabs.
  void newline(size_t level) {
    if (indent_.empty()) {
      return;
    }
    out_ += '\n';
    for (size_t i = 0; i < level; ++i) {
      out_ += indent_;
    }
  }

  bool raw(std::string_view text) {
    out_ += text;
    return true;
  }

  // The text is written as stored, so "-0.10" keeps its last zero. It must be checked first, or
  // any text held as a Number could break the JSON around it.
  bool number(const std::string& text) {
    if (!isJsonNumber(text)) {
      failure_ = "invalid number literal \"" + text + "\"";
      return false;
    }
    return raw(text);
  }

  bool floating(double d) {
    // The shortest form that reads back to the same double takes at most 24 characters, so the
    // buffer is large enough.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string text(buf, ec == std::errc() ? end : buf);
    // Tested after the conversion so that the message can show the value, such as "inf"; JSON has
    // no spelling for it.
    if (!std::isfinite(d)) {
      failure_ = "unsupported value: " + text;
      return false;
    }
    return raw(text);
  }

  bool string(std::string_view s) {
    AppendQuoted(out_, s);
    return true;
  }

  // Only a view: the indent text must outlive the Encoder.
  std::string_view indent_;
  std::string out_;
  std::string failure_;
};

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes four hex digits from the highest down: 0x2028 gives 2, 0, 2, 8. Four are enough, as no
  // code point passed here is above 0xFFFF.
  auto escapeU = [&](char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
      out += kHex[(c >> shift) & 0xF];
    }
  };
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t rune = 0;
    size_t length = utf8Length(s.substr(i), &rune);
    if (length == 0) {
      escapeU(0xFFFD);  // keeps the output valid UTF-8 whatever the input held
      ++i;
      continue;
    }
    // Moved on before the switch, so the copy in the default case steps back by `length` to find
    // the character.
    i += length;
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        escapeU(rune);
        break;
      default:
        if (rune < 0x20) {
          escapeU(rune);
        } else {
          out.append(s.data() + i - length, length);
        }
    }
  }
  out += '"';
}

// The token in the error tells which of the two forms was asked for.
errs::Result<std::string> Byteify(const JsonMap& json_map, bool pretty) {
  auto [bytes, err] = Encoder(pretty ? "\t" : "").encode(json_map);
  return {std::move(bytes), errs::ErrIfErr(pretty ? "awuw6r" : "y9xl0j", err)};
}

errs::Result<std::string> PrettyBytes(const JsonMap& m) {
  auto [bytes, err] = Encoder("  ").encode(m);
  if (err) {
    return {std::string(), errs::ErrIfErr("p7yq2e", err)};
  }
  return {bytes + "\n", errs::Error()};
}

// The text is complete before anything is written, so a map that cannot be encoded leaves the
// stream untouched.
void PrettyPrint(const JsonMap& m, std::ostream& w) {
  auto [bytes, err] = PrettyBytes(m);
  if (!err) {
    w << bytes;
  }
}

}  // namespace ezjson
