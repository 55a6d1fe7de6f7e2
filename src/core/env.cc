/*
 * Reads settings from environment variables and whole files. The variable readers never report an
 * error but fall back to the caller's default, while the file readers return a Result that names
 * the path.
 */
#include "core/env.h"

#include "core/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace core {

std::string env(const std::string& k, const std::string& d) {
  const char* v = std::getenv(k.c_str());
  if (v == nullptr || *v == '\0') {
    return d;
  }
  return v;
}

int64_t envInt(const std::string& k, int64_t d) {
  std::string v = env(k, "");
  if (v.empty()) {
    return d;
  }
  std::string_view digits = v;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A lone sign or a second one, as in "-" or "+-5", gives the default.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
    return d;
  }
  // Parse the magnitude as unsigned so that the most negative value still fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars stops at the first non-digit, so "12ms" parses as 12 without an error; only the end
  // position shows the leftover text.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return d;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) {
      return d;
    }
    // A magnitude of 2^63 has no positive int64_t to negate, so it is mapped to INT64_MIN
    // directly.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) {
    return d;
  }
  return static_cast<int64_t>(magnitude);
}

Result<std::string> readFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(ErrorKind::kNotFound, "open " + path + ": " + errnoText(errno));
  }
  struct stat st{};
  // Opening a directory for reading can succeed, so it is ruled out here with a clear message.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return fail("read " + path + ": is a directory");
  }
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file sets the fail bit on out, not on in, and so returns an empty string rather than
  // an error.
  if (in.bad()) {
    return fail("read " + path + ": " + errnoText(errno));
  }
  return out.str();
}

Result<std::string> readFileTrim(const std::string& path) {
  ASSIGN_OR_RETURN(std::string content, readFile(path));
  std::string trimmed(trimSpace(content));
  if (trimmed.empty()) {
    return fail(path + ": empty");
  }
  return trimmed;
}

}  // namespace core
