// Secure random identifiers and constant-time comparison of secrets.
#pragma once

#include <string>
#include <string_view>

namespace core {

// 2*n lower-case hexadecimal digits made from n bytes of the system's secure random source.
// Aborts the process if the source fails, which leaves nothing safe to do.
std::string randomHex(size_t n);

// Whether a and b are equal, taking time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace core
