// The request context handed down every call of a run: an immutable chain of
// key/value entries. Deriving adds one entry in front and leaves the parent as it
// was; a lookup finds the newest entry with an equal key.
//
// A key is a number within a module's own key type. ContextKey<Tag> with a tag
// type private to the module keeps modules apart: key 0 of the trace module and
// key 0 of the schema model never match.
//
//   struct contextKeyTag {};
//   inline constexpr ContextKey<contextKeyTag> sinkKey{0};
//   RequestContext child = parent.With(sinkKey, sink);
//   const Sink* s = child.Value<Sink>(sinkKey);  // nullptr when absent
//
// Values are stored immutably. A value that must change later (the schema
// registry) is stored as a shared_ptr to the mutable object.
#pragma once

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "internal/die.h"

namespace tabrix {

template <class Tag>
struct ContextKey {
  int number;
};

class RequestContext {
 public:
  // The empty context: carries nothing, is never cancelled.
  RequestContext() = default;

  template <class Tag, class T>
  RequestContext With(ContextKey<Tag> key, T value) const {
    return RequestContext(std::make_shared<const Entry>(Entry{
        typeid(Tag), key.number, typeid(T), std::make_shared<const T>(std::move(value)), head_}));
  }

  // The newest value stored under key, or nullptr. Asking for another type than
  // the one stored is a programming error of the key's module.
  template <class T, class Tag>
  const T* Value(ContextKey<Tag> key) const {
    for (const Entry* e = head_.get(); e != nullptr; e = e->parent.get()) {
      if (e->module == typeid(Tag) && e->number == key.number) {
        if (e->type != typeid(T)) internal::die("request context value of unexpected type");
        return static_cast<const T*>(e->value.get());
      }
    }
    return nullptr;
  }

 private:
  struct Entry {
    std::type_index module;
    int number;
    std::type_index type;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Entry> parent;
  };

  explicit RequestContext(std::shared_ptr<const Entry> head) : head_(std::move(head)) {}

  std::shared_ptr<const Entry> head_;
};

}  // namespace tabrix
