// Settings from the environment and secrets from files.
#pragma once

#include "core/error.h"

#include <cstdint>
#include <string>

namespace core {

// The value of variable k, or d when it is unset or empty.
std::string env(const std::string& k, const std::string& d);

// Variable k as a decimal integer (optional leading + or -, nothing else), or d when it is
// unset, empty or does not parse completely.
int64_t envInt(const std::string& k, int64_t d);

// The whole file with white space stripped at both ends. A read failure returns the file
// system's error ("open PATH: no such file or directory"); a file with nothing left after
// trimming returns "PATH: empty".
[[nodiscard]] Result<std::string> readFileTrim(const std::string& path);

// The whole file, unchanged; the same read errors as readFileTrim.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

}  // namespace core
