// Trace events: what happened (Type), about what (Data) and within what chain of
// contexts (Context), and their one-line JSON form.
#pragma once

#include <memory>
#include <string>

#include "internal/error.h"
#include "internal/json.h"

namespace tabrix::trace {

// One level of an event's context chain.
struct EventContext {
  internal::JsonValue Context;               // written under "data"
  std::shared_ptr<const EventContext> Next;  // null ends the chain
};

struct Event {
  std::string Type;  // lower-case words joined by dashes
  internal::JsonValue Data;
  std::shared_ptr<const EventContext> Context;
};

Status WriteJson(internal::JsonWriter& w, const EventContext& c);
Status WriteJson(internal::JsonWriter& w, const Event& e);

// The event as compact JSON, or the error of a value that failed to encode.
Result<std::string> Marshal(const Event& e);

}  // namespace tabrix::trace
