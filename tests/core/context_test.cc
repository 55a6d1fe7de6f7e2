#include "core/context.h"

#include <gtest/gtest.h>

TEST(Context, placeholder) { EXPECT_FALSE(core::Context::background().done()); }
