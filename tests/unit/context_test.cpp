#include "platform/http/context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

enum class IdKey { id };
enum class OtherKey { id };

}  // namespace

// A context is reused for request after request: what one request stored
// must be gone for the next, whatever storage is kept.
TEST(Context, ValuesOfARequestAreGoneAfterReset) {
  platform::http::Context ctx;
  const std::string first(40, 'a');
  ctx.setValue(IdKey::id, first);
  ctx.setValue(OtherKey::id, "other");
  ASSERT_NE(ctx.value(IdKey::id), nullptr);
  EXPECT_EQ(*ctx.value(IdKey::id), first);
  EXPECT_EQ(*ctx.value(OtherKey::id), "other");

  ctx.reset();
  EXPECT_EQ(ctx.value(IdKey::id), nullptr);
  EXPECT_EQ(ctx.value(OtherKey::id), nullptr);

  ctx.setValue(IdKey::id, "short");
  ASSERT_NE(ctx.value(IdKey::id), nullptr);
  EXPECT_EQ(*ctx.value(IdKey::id), "short");
  EXPECT_EQ(ctx.value(OtherKey::id), nullptr);
}
