/*
 * Pins how errors nest: wrapping prefixes the message and keeps the old error as the cause, kind()
 * answers for the outermost error, and is() also finds kinds further down.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Error, WrapKeepsTheCauseKindUnlessGivenOne) {
  const Error cause = notFound("no rows in result set");

  const Error kept = Error::wrap("load run", cause);
  EXPECT_EQ(kept.kind(), ErrorKind::kNotFound);
  EXPECT_EQ(kept.message(), "load run: no rows in result set");

  // A given kind replaces only what kind() reports; the message is still prefix, colon, cause.
  const Error given = Error::wrap(ErrorKind::kUnavailable, "database", cause);
  EXPECT_EQ(given.kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(given.message(), "database: no rows in result set");
  ASSERT_NE(given.cause(), nullptr);
  EXPECT_EQ(given.cause()->message(), "no rows in result set");
  EXPECT_TRUE(given.is(ErrorKind::kNotFound)) << "the cause's kind stays reachable";
}

TEST(Error, WithKindKeepsTheMessageAndTheCause) {
  // The first wrap gives no kind, so this error is itself kUnavailable, which is what is() finds
  // below kInternal.
  const Error cause = Error::wrap("insert proposal", unavailable("connection refused"));
  const Error e = Error::withKind(ErrorKind::kInternal, cause);
  EXPECT_EQ(e.kind(), ErrorKind::kInternal);
  EXPECT_EQ(e.message(), "insert proposal: connection refused");
  EXPECT_TRUE(e.is(ErrorKind::kUnavailable));
  EXPECT_FALSE(e.is(ErrorKind::kGone));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->kind(), ErrorKind::kUnavailable);
}

}  // namespace
}  // namespace core
