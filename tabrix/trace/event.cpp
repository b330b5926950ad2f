// Trace events as JSON: type, data and the chain of event contexts.
#include "trace/event.h"

namespace tabrix::trace {

namespace {

// Recurses with the EventContext overload of WriteJson, one call pair per level, so a chain must
// be finite. Null becomes JSON null, which keeps the key present.
Status WriteChain(internal::JsonWriter& w, const EventContext* c) {
  if (c == nullptr) {
    w.Null();
    return {};
  }
  return WriteJson(w, *c);
}

}  // namespace

// Two levels A and B nest as {"data":A,"next":{"data":B,"next":null}}.
Status WriteJson(internal::JsonWriter& w, const EventContext& c) {
  w.BeginObject();
  w.Key("data");
  if (Status s = c.Context.Write(w); !s) return s;
  w.Key("next");
  if (Status s = WriteChain(w, c.Next.get()); !s) return s;
  w.EndObject();
  return {};
}

Status WriteJson(internal::JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Key("type");
  w.String(e.Type);
  w.Key("data");
  if (Status s = e.Data.Write(w); !s) return s;
  w.Key("context");
  if (Status s = WriteChain(w, e.Context.get()); !s) return s;
  w.EndObject();
  return {};
}

Result<std::string> Marshal(const Event& e) {
  internal::JsonWriter w;
  // An early error return leaves objects unclosed, so the partial text is dropped with the local
  // writer.
  if (Status s = WriteJson(w, e); !s) return s.error();
  return w.Text();
}

}  // namespace tabrix::trace
