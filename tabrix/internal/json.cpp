// The JSON writer: string escaping and the separators between values.
#include "internal/json.h"

#include <fmt/format.h>

#include "internal/utf8.h"

namespace tabrix::internal {

// Builds JSON text in one growing string, with escaping done here and punctuation left to
// Separate(). Each value or key calls Separate() before writing, and firstInObject_ holds one flag
// per open object. Callers must alternate Key with a value and match each BeginObject with an
// EndObject, as nothing here checks it.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = ValidUtf8Length(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      // Advancing by one byte gives each invalid byte its own replacement: a truncated E2 82 at
      // the end becomes two.
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    if (seq == "\u2028") {
      out += "\\u2028";
    } else if (seq == "\u2029") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

// For {"a":1,"b":2}, key a clears the first flag, 1 only consumes afterKey_, and key b finds the
// flag false and writes the comma.
void JsonWriter::Separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!firstInObject_.empty()) {
    if (!firstInObject_.back()) out_ += ',';
    firstInObject_.back() = false;
  }
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(std::int64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v);
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  // Pushed after Separate(), which must act on the enclosing object's flag.
  firstInObject_.push_back(true);
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::EndObject() {
  firstInObject_.pop_back();
  out_ += '}';
}

void WriteJson(JsonWriter& w, std::nullptr_t) {
  w.Null();
}
void WriteJson(JsonWriter& w, bool v) {
  w.Bool(v);
}
void WriteJson(JsonWriter& w, std::string_view v) {
  w.String(v);
}
// Without this overload a string literal would convert to bool and print true.
void WriteJson(JsonWriter& w, const char* v) {
  w.String(v);
}

}  // namespace tabrix::internal
