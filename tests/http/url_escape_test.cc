/*
 * Checks the two URL escapers side by side on a table of inputs, then the form variant on raw
 * bytes.
 */
#include "http/url_escape.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(UrlEscape, KeepsUnreservedAndEscapesTheRest) {
  struct Case {
    const char* in;
    const char* form;
    const char* percent;
  };
  // The blank in the first row is what tells the columns apart: + against %20.
  const Case kCases[] = {
      {.in = "aZ09-_.~ /é", .form = "aZ09-_.~+%2F%C3%A9", .percent = "aZ09-_.~%20%2F%C3%A9"},
      {.in = "arn:aws:iam::1:role/x",
       .form = "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fx",
       .percent = "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fx"},
      {.in = "a+b&c=d%", .form = "a%2Bb%26c%3Dd%25", .percent = "a%2Bb%26c%3Dd%25"},
      {.in = "..", .form = "..", .percent = ".."},
      {.in = "", .form = "", .percent = ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formEscape(c.in), c.form);
    EXPECT_EQ(percentEscape(c.in), c.percent);
  }
  // The explicit length keeps the leading NUL, which would end a C string.
  EXPECT_EQ(formEscape(std::string_view("\0\x7f\xff", 3)), "%00%7F%FF");
}

}  // namespace
}  // namespace http
