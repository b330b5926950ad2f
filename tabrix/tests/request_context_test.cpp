// The request context: derivation, shadowing and the separation of module keys.
#include "internal/request_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/context.h"
#include "trace/context.h"

namespace tabrix {
namespace {

struct testTag {};
constexpr ContextKey<testTag> keyA{0};
constexpr ContextKey<testTag> keyB{1};

TEST(RequestContext, DerivingLeavesTheParentUnchanged) {
  const RequestContext empty;
  const RequestContext one = empty.With(keyA, std::string("first"));
  const RequestContext two = one.With(keyA, std::string("second"));
  const RequestContext other = one.With(keyB, std::string("b"));

  EXPECT_EQ(empty.Value<std::string>(keyA), nullptr);
  EXPECT_EQ(*one.Value<std::string>(keyA), "first");
  EXPECT_EQ(*two.Value<std::string>(keyA), "second");  // newest entry wins
  // A sibling derived from the same parent sees the parent's value, not two's.
  EXPECT_EQ(*other.Value<std::string>(keyA), "first");
  EXPECT_EQ(*other.Value<std::string>(keyB), "b");
  EXPECT_EQ(one.Value<std::string>(keyB), nullptr);
}

TEST(RequestContext, EqualNumbersOfDifferentModulesNeverMatch) {
  // trace's sink key, internal's strict key and keyA are all number 0.
  const RequestContext ctx =
      internal::Strict(RequestContext().With(keyA, std::string("test")), true);
  EXPECT_EQ(ctx.Value<trace::Sink>(trace::sinkContextKey), nullptr);
  EXPECT_EQ(*ctx.Value<bool>(internal::strictKey), true);
  EXPECT_EQ(*ctx.Value<std::string>(keyA), "test");

  const RequestContext traced = trace::InitializeContext(ctx, trace::QuietSink);
  EXPECT_NE(traced.Value<trace::Sink>(trace::sinkContextKey), nullptr);
  EXPECT_EQ(*traced.Value<bool>(internal::strictKey), true);
}

TEST(RequestContext, SharedValuesStayMutableBehindAnImmutableEntry) {
  auto counter = std::make_shared<int>(1);
  const RequestContext ctx = RequestContext().With(keyA, counter);
  **ctx.Value<std::shared_ptr<int>>(keyA) = 7;
  EXPECT_EQ(*counter, 7);
}

TEST(RequestContextDeathTest, AskingForAnotherTypeThanStoredStops) {
  const RequestContext ctx = RequestContext().With(keyA, 42);
  EXPECT_EXIT(ctx.Value<std::string>(keyA), testing::ExitedWithCode(2),
              "^request context value of unexpected type\n$");
}

}  // namespace
}  // namespace tabrix
