/*
 * Decides whether the credentials in a request's Authorization header match a secret file. Both
 * public checks cut out what follows the scheme name and end in the same file comparison; the
 * Basic one first decodes base64 and takes the part after the colon. A wrong scheme, bad encoding
 * or unreadable file gives plain false, so callers cannot tell them apart.
 */
#include "http/auth.h"

#include "core/env.h"
#include "core/random.h"
#include "core/text.h"

#include <openssl/evp.h>

#include <optional>
#include <string_view>

namespace http {
namespace {

// The credentials after a scheme name matched without regard to case ("Bearer ", "Basic ").
std::optional<std::string> credentials(const Request& req, std::string_view scheme) {
  std::string value = req.header("Authorization");
  // The size test comes first because it keeps value[scheme.size()] in range. For "Bearer" the
  // blank must be at index 6 and the credentials start at 7.
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ' ||
      !core::equalFold(std::string_view(value).substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return value.substr(scheme.size() + 1);
}

std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) {
    return std::nullopt;
  }
  // Four characters decode to three bytes, the most EVP_DecodeBlock writes.
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes; drop them.
  size_t len = static_cast<size_t>(n);
  // Eight characters ending in "==" give n = 6 and len = 4. The len > 0 test stops the unsigned
  // length from wrapping.
  for (size_t i = in.size(); i > 0 && in[i - 1] == '=' && len > 0; --i) {
    --len;
  }
  out.resize(len);
  return out;
}

bool secretMatches(std::string_view presented, const std::string& token_file) {
  auto secret = core::readFileTrim(token_file);
  if (!secret) {
    return false;
  }
  return core::constantTimeEquals(presented, *secret);
}

}  // namespace

bool bearerMatches(const Request& req, const std::string& token_file) {
  auto presented = credentials(req, "Bearer");
  return presented && secretMatches(*presented, token_file);
}

bool basicPasswordMatches(const Request& req, const std::string& token_file) {
  auto encoded = credentials(req, "Basic");
  if (!encoded) {
    return false;
  }
  auto decoded = decodeBase64(*encoded);
  if (!decoded) {
    return false;
  }
  // The first colon splits, so a password may hold colons itself: "u:a:b" gives "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return false;
  }
  return secretMatches(std::string_view(*decoded).substr(colon + 1), token_file);
}

}  // namespace http
