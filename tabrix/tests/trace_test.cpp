// Trace events: their JSON lines, delivery through the request context, and the
// sink chosen from the trace settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/sink.h"
#include "internal/context.h"
#include "trace/context.h"
#include "trace/event.h"
#include "trace/sink.h"

namespace tabrix::trace {
namespace {

// Follows trace events from their JSON encoding to delivery. Marshal turns an event, its payload
// and its context chain into one line; Trace looks up the sink in the request context and hands
// the event over; TraceArgs picks that sink from the verbosity. The payload types here bring their
// own WriteJson, one of which fails, so that encoding errors can be provoked. A sink has to be
// installed before Trace is called, or the process exits with status 2.
struct Named {
  std::string TableName;
};
// Returns nothing because this encoding cannot fail, whereas the overload below returns a Status;
// an event has to accept payloads of both sorts.
void WriteJson(internal::JsonWriter& w, const Named& n) {
  w.BeginObject();
  w.Key("TableName");
  w.String(n.TableName);
  w.EndObject();
}

struct Unencodable {};
// Fails before writing anything, standing in for a payload that JSON cannot express.
Status WriteJson(internal::JsonWriter&, const Unencodable&) {
  return Error{"json: unsupported value: NaN"};
}

TEST(Event, JsonLines) {
  // The chain is built from its end, since a node is const and needs its successor when created.
  // Here 7 is the outer node and "leaf" the inner, and the JSON nests them in that order under
  // "next".
  auto inner = std::make_shared<const EventContext>(EventContext{std::string("leaf"), nullptr});
  auto chain = std::make_shared<const EventContext>(EventContext{std::int64_t{7}, inner});
  struct Case {
    int line;
    Event event;
    std::string want;
  };
  const Case cases[] = {
      {__LINE__,
       {"table-schema-loaded", Named{"users"}, nullptr},
       R"({"type":"table-schema-loaded","data":{"TableName":"users"},"context":null})"},
      {__LINE__,
       {"x", {}, chain},
       R"({"type":"x","data":null,"context":{"data":7,"next":{"data":"leaf","next":null}}})"},
      {__LINE__,
       {"a&b", Named{"<t>"}, nullptr},
       R"({"type":"a\u0026b","data":{"TableName":"\u003ct\u003e"},"context":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<std::string> json = Marshal(c.event);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.want);
  }
  // A failure anywhere in the chain fails the whole event.
  auto bad = std::make_shared<const EventContext>(EventContext{Unencodable{}, nullptr});
  // The payload itself encodes well; only the context fails, and the caller gets the error instead
  // of half a line.
  Result<std::string> json = Marshal({"x", Named{"t"}, bad});
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().text, "json: unsupported value: NaN");
}

TEST(StdErrSink, WritesOneLinePerEventAndReportsEncodingFailures) {
  testing::internal::CaptureStderr();
  StdErrSink({"table-schema-loaded", Named{"users"}, nullptr});
  // An event that cannot be encoded is reported in place of its line, and the "after" event shows
  // that the sink keeps working.
  StdErrSink({"broken", Unencodable{}, nullptr});
  QuietSink({"dropped", Named{"t"}, nullptr});
  StdErrSink({"after", {}, nullptr});
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "{\"type\":\"table-schema-loaded\",\"data\":{\"TableName\":\"users\"},\"context\":null}\n"
      "> error marshalling event: json: unsupported value: NaN\n\n"
      "{\"type\":\"after\",\"data\":null,\"context\":null}\n");
}

TEST(Trace, DeliversToTheSinkOfTheContextAndAppliesTheRootContext) {
  std::vector<std::string> seen;
  // Stores the encoded text, so the expectations cover the context each event had on delivery. The
  // sink refers to seen, which must outlive every context holding it.
  const Sink record = [&seen](const Event& e) { seen.push_back(*Marshal(e)); };
  const RequestContext ctx = InitializeContext(RequestContext(), record);
  auto passed = std::make_shared<const EventContext>(EventContext{std::string("caller"), nullptr});
  Trace(ctx, {"plain", {}, passed});

  auto root = std::make_shared<const EventContext>(EventContext{std::string("root"), nullptr});
  // Trace looks the root up as a shared_ptr to const EventContext, so it has to be stored as
  // exactly that type.
  const RequestContext rooted = ctx.With(rootContextKey, std::shared_ptr<const EventContext>(root));
  Trace(rooted, {"rooted", {}, passed});  // the root replaces, not extends
  // An event that brings no context of its own receives the root as well.
  Trace(rooted, {"bare", {}, nullptr});

  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"type":"plain","data":null,"context":{"data":"caller","next":null}})",
                      R"({"type":"rooted","data":null,"context":{"data":"root","next":null}})",
                      R"({"type":"bare","data":null,"context":{"data":"root","next":null}})",
                  }));
}

TEST(TraceDeathTest, TracingWithoutASinkStops) {
  // The strict flag lives under key 0 of another module and must not pass for a sink.
  const RequestContext ctx = internal::Strict(RequestContext(), true);
  EXPECT_EXIT(Trace(ctx, {"x", {}, nullptr}), testing::ExitedWithCode(2),
              "^No sink configured on context\n$");
}

using SinkFn = void (*)(const Event&);

TEST(TraceArgs, VerbosityChoosesTheSink) {
  struct Case {
    int line;
    std::int64_t verbose;
    SinkFn want;
  };
  const Case cases[] = {
      {__LINE__, 0, &QuietSink},
      {__LINE__, 1, &StdErrSink},
      {__LINE__, 5, &StdErrSink},
      {__LINE__, 100, &StdErrSink},  // levels are not graded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Runs each level with both strict settings to show that strictness does not affect the choice
    // of sink.
    for (bool strict : {false, true}) {
      cmd::TraceArgs args;
      args.Verbose = c.verbose;
      args.Strict = strict;
      Result<RequestContext> ctx = args.Initialize(RequestContext());
      ASSERT_TRUE(ctx);
      const Sink* sink = ctx->Value<Sink>(sinkContextKey);
      ASSERT_NE(sink, nullptr);
      // A std::function cannot be compared with another, so the function pointer inside it is
      // compared. target gives null unless the stored callable has exactly this type; a lambda
      // around the sink would fail here.
      ASSERT_NE(sink->target<SinkFn>(), nullptr);
      EXPECT_EQ(*sink->target<SinkFn>(), c.want);
      // The flag is stored even when false, so the lookup finds a value in both rounds.
      EXPECT_EQ(*ctx->Value<bool>(internal::strictKey), strict);
    }
  }
}

TEST(TraceArgs, NegativeVerbosityIsRejected) {
  // Covers both ends of the negative range, -1 and the smallest 64-bit value.
  for (std::int64_t v : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    cmd::TraceArgs args;
    args.Verbose = v;
    Result<RequestContext> ctx = args.Initialize(RequestContext());
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().text, "Verbosity level must be >= 0");
  }
}

}  // namespace
}  // namespace tabrix::trace
