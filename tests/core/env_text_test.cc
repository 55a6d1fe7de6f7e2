// Settings, secret files and text helpers.
#include "core/env.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(Env, UnsetAndEmptyMeanDefault) {
  unsetenv("CORE_TEST_VAR");
  EXPECT_EQ(env("CORE_TEST_VAR", "dflt"), "dflt");
  setenv("CORE_TEST_VAR", "", 1);
  EXPECT_EQ(env("CORE_TEST_VAR", "dflt"), "dflt");
  // Blanks around a value are kept: env replaces only an unset or empty variable and doesn't trim.
  setenv("CORE_TEST_VAR", " value ", 1);
  EXPECT_EQ(env("CORE_TEST_VAR", "dflt"), " value ");
  unsetenv("CORE_TEST_VAR");
}

TEST(Env, IntParsesWholeDecimalOnly) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  };
  // 7 is the default passed below, and no input here spells 7, so a wanted 7 means the text was
  // refused. Leading zeros stay decimal (0012 is 12). A value one past either end of int64_t gives
  // the default; it is neither clamped nor wrapped.
  const Case cases[] = {
      {nullptr, 7},
      {"", 7},
      {"42", 42},
      {"+60", 60},
      {"-5", -5},
      {" 5", 7},
      {"5 ", 7},
      {"abc", 7},
      {"1e3", 7},
      {"+", 7},
      {"-", 7},
      {"--1", 7},
      {"+-1", 7},
      {"0x1F", 7},
      {"0012", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 7},
      {"-9223372036854775809", 7},
  };
  for (const Case& c : cases) {
    // A null pointer can't be streamed as text, so the unset case needs a name of its own.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("CORE_TEST_INT", c.value, 1);
    } else {
      // The previous row may have left a value behind, so the unset case has to clear it.
      unsetenv("CORE_TEST_INT");
    }
    EXPECT_EQ(envInt("CORE_TEST_INT", 7), c.want);
  }
  unsetenv("CORE_TEST_INT");
}

// Gives each test a fresh directory of its own, removed with its contents afterwards, so files of
// one test can't be seen by another.
class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "core-env-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the final path can be
    // copied to dir_ only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, a failed removal doesn't throw, so cleanup can't turn a passing test
    // into a failing one.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. Binary mode keeps the line breaks as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(SecretFile, TrimmedContent) {
  std::string p = write("token", " \t\r\n s3cr3t value \r\n\n");
  auto got = readFileTrim(p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "s3cr3t value");
  // readFile keeps the content as it is.
  auto whole = readFile(p);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, " \t\r\n s3cr3t value \r\n\n");
}

TEST_F(SecretFile, EmptyAndMissing) {
  for (const char* content : {"", " \n\t\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(content)));
    // Both rounds write the same name; opening the stream truncates, so nothing of the earlier
    // content remains.
    std::string p = write("blank", content);
    auto got = readFileTrim(p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), p + ": empty");
  }
  std::string missing = dir_ + "/missing";
  auto got = readFileTrim(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "open " + missing + ": no such file or directory");
  // A directory can be opened for reading, but reading from it fails, so the message starts with
  // "read" where the missing file's starts with "open".
  auto dir = readFileTrim(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + dir_ + ": is a directory");
}

TEST(Text, Truncate) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // The limit applies to the kept text, not the result: "abcd" with 3 keeps three bytes and then
  // gains the marker. Text of exactly n bytes is returned unchanged.
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc...(truncated)"},
      {"abc", 0, "...(truncated)"},
      {std::string(2000, 'x'), 2000, std::string(2000, 'x')},
      {std::string(2500, 'x'), 2000, std::string(2000, 'x') + "...(truncated)"},
      {"h\xc3\xa9llo", 2, "h\xc3...(truncated)"},  // counts bytes, may split a character
  };
  for (const Case& c : cases) {
    // Only the first 20 bytes go into the trace, so the long cases don't flood the output.
    SCOPED_TRACE(c.in.substr(0, 20) + " / " + std::to_string(c.n));
    EXPECT_EQ(truncate(c.in, c.n), c.want);
  }
}

TEST(Text, Quote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case passes its length explicitly, since a string built from a bare literal would stop
  // at the NUL. Where a wanted text is a raw literal, its backslashes are real characters of the
  // output.
  const Case cases[] = {
      {"", R"("")"},
      {"reboot", R"("reboot")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 kept
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                           // invalid bytes escaped
      {"\a\b\f\v", R"("\a\b\f\v")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// One log line: trimmed, control bytes escaped, everything else (quotes, backslashes, any
// byte from 0x80 on) as it is.
TEST(Text, OneLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Only line feed, tab and carriage return get short escapes here; \a, \b, \f and \v come out as
  // hex, unlike in quote. Trimming comes before escaping, or the last case would give "\n\t" and
  // not an empty line.
  const Case cases[] = {
      {"  plain  ", "plain"},
      {"line\nbreak\ttab\rend", R"(line\nbreak\ttab\rend)"},
      {"\a\b\f\v\x7f", R"(\x07\x08\x0c\x0b\x7f)"},
      {std::string("nul\0x", 5), R"(nul\x00x)"},
      {"a\"b\\c", "a\"b\\c"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {" \n\t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(oneLine(c.in), c.want);
  }
}

TEST(Text, IsUTF8) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case kCases[] = {
      {"", true},
      {"run-1", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {std::string("a\0b", 3), true},  // NUL is a character like any other
      {"\xff", false},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"ok\x80", false},            // a stray continuation byte
  };
  for (const Case& c : kCases) {
    // Quoting makes the invalid bytes of a failing case readable in the trace.
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(isUTF8(c.in), c.want);
  }
}

TEST(Text, TrimSpaceAndLower) {
  // Vertical tab and form feed count as space too, and the blank inside the text stays.
  EXPECT_EQ(trimSpace(" \t\n\v\f\rx y\r\n "), "x y");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(toLower("Content-TYPE"), "content-type");
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace core
