// captureStderr: what a piece of code writes to standard error (the service's log), for tests
// of log lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testing_support {

// Runs f with standard error redirected to a temporary file and returns what was written.
template <class F>
std::string captureStderr(F f) {
  std::FILE* tmp = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  f();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
    out.append(buf, n);
  }
  std::fclose(tmp);
  return out;
}

}  // namespace testing_support
