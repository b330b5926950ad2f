// Compact JSON output for trace events: a writer that places commas and colons
// itself, and JsonValue, which holds any value that has a WriteJson overload.
//
// A type becomes writable by declaring, in its own namespace,
//   void WriteJson(internal::JsonWriter& w, const T& v);    // cannot fail
//   Status WriteJson(internal::JsonWriter& w, const T& v);  // may fail
// Strings are escaped so that the output is safe to embed in HTML and in
// JavaScript source: <, > and & become \u003c, \u003e and \u0026, U+2028 and
// U+2029 are escaped, and bytes that are not valid UTF-8 become \ufffd.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/error.h"

namespace tabrix::internal {

class JsonWriter {
 public:
  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void String(std::string_view v);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();

  const std::string& Text() const { return out_; }

 private:
  // Writes the comma that separates this value from the previous one.
  void Separate();

  std::string out_;
  std::vector<bool> firstInObject_;
  bool afterKey_ = false;
};

// Appends s to out as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s);

void WriteJson(JsonWriter& w, std::nullptr_t);
void WriteJson(JsonWriter& w, bool v);
void WriteJson(JsonWriter& w, std::string_view v);
void WriteJson(JsonWriter& w, const char* v);
template <std::integral I>
void WriteJson(JsonWriter& w, I v) {
  w.Int(static_cast<std::int64_t>(v));
}

// Writes v through its WriteJson overload, whichever of the two forms it has.
template <class T>
Status WriteJsonValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<decltype(WriteJson(w, v)), Status>) {
    return WriteJson(w, v);
  } else {
    WriteJson(w, v);
    return {};
  }
}

// Any writable value, shared and immutable; the empty JsonValue writes null.
class JsonValue {
 public:
  JsonValue() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, JsonValue>) JsonValue(T value)
      : impl_(std::make_shared<const Model<std::decay_t<T>>>(std::move(value))) {}

  Status Write(JsonWriter& w) const {
    if (!impl_) {
      w.Null();
      return {};
    }
    return impl_->Write(w);
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual Status Write(JsonWriter& w) const = 0;
  };
  template <class T>
  struct Model final : Concept {
    explicit Model(T v) : value(std::move(v)) {}
    Status Write(JsonWriter& w) const override { return WriteJsonValue(w, value); }
    T value;
  };

  std::shared_ptr<const Concept> impl_;
};

}  // namespace tabrix::internal
