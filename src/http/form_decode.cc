/*
 * Cuts a form body at its separators while it is still encoded and decodes each half afterwards,
 * so an escaped "%26" or "%3D" ends up as data instead of splitting a pair.
 */
#include "http/form_decode.h"

#include "core/text.h"

#include <algorithm>

namespace http {
namespace {

std::string decodeComponent(std::string_view s) {
  std::string plus_as_space(s);
  // Must run before the percent decoding: "a%2Bb+c" gives "a+b c", while the other order would
  // turn the escaped plus into a space too.
  std::ranges::replace(plus_as_space, '+', ' ');
  return core::percentDecode(plus_as_space);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    // Only the first '=' splits, so "a=b=c" gives "a" and "b=c".
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(decodeComponent(pair), std::string{});
    } else {
      out.emplace_back(decodeComponent(pair.substr(0, eq)), decodeComponent(pair.substr(eq + 1)));
    }
  }
  return out;
}

std::string formValue(const std::vector<std::pair<std::string, std::string>>& form,
                      std::string_view name) {
  for (const auto& [k, v] : form) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

}  // namespace http
