/*
 * Derives a form token from a proposal token with a keyed hash, and checks one by deriving it
 * again, so no issued tokens need storing.
 */
#include "remediation/form_tokens.h"

#include "core/random.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

namespace remediation {
namespace {

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xa7 gives a7, so the 32 bytes of a SHA-256 MAC become 64 characters.
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

}  // namespace

FormTokens::FormTokens() : FormTokens(core::randomHex(64)) {}

FormTokens::FormTokens(std::string key) : key_(std::move(key)) {}

std::string FormTokens::make(std::string_view proposal_token) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string data = "approvals-form:";
  data += proposal_token;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return hexOf(mac, len);
}

bool FormTokens::matches(std::string_view proposal_token, std::string_view form_token) const {
  // An empty proposal token is refused before the comparison, since make would compute a MAC for
  // it as well.
  return !proposal_token.empty() && core::constantTimeEquals(make(proposal_token), form_token);
}

}  // namespace remediation
