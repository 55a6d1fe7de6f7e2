/*
 * Builds each log line whole, prefix, message and line break, before handing it to standard error
 * directly, without stdio buffering.
 */
#include "core/log.h"

#include "core/text.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace core {

std::string logPrefix() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder after whole seconds, so always under 1000000 and six digits wide.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return fmt::format("{}.{:06d} ", std::string_view(buf, n), micros.count());
}

void logLine(std::string_view message) {
  std::string line = logPrefix();
  line.append(oneLine(message));
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // An error drops the rest of the line; logging never reports failure to its caller.
    if (n <= 0) {
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatal(std::string_view message) {
  logLine(message);
  // Skips destructors and atexit handlers.
  std::_Exit(1);
}

}  // namespace core
