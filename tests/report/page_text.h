// Small checks on a rendered page's text, shared by the report tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace reporttest {

// How many times needle occurs in haystack, without overlaps.
inline size_t count(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Whether needle occurs anywhere in page.
inline bool has(const std::string& page, std::string_view needle) {
  return page.find(needle) != std::string::npos;
}

}  // namespace reporttest
