// Log lines on standard error, each prefixed with the local date and time in microseconds
// ("2006/01/02 15:04:05.000000 "). The sink is the process's standard error itself, shared
// by every thread; it is the one part of the process that no runtime hands down, and it
// holds no state of its own. Its time stamps are the wall clock's, not a runtime's.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace core {

// The prefix for the current moment.
std::string logPrefix();

// Writes prefix + message + line break with one write, so concurrent lines never mix. The
// message is written as core::oneLine gives it: messages carry outside text (a remote
// command's output, a server's error), which must not start lines of its own that read like
// the service's.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the message and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace core
