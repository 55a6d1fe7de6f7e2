/*
 * Computes the AWS4-HMAC-SHA256 Authorization value for one request. signV4 normalizes and sorts
 * the headers, joins them with the method, path, query and body hash into the canonical request,
 * and puts the hash of that into the string to sign. The key comes from sigV4SigningKey, which
 * chains HMACs over the scope. The intermediate texts are returned beside the signature, and
 * nothing is kept between calls.
 */
#include "clients/sigv4.h"

#include "core/text.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace clients {
namespace {

// A header value as it is signed: outer blanks removed, inner runs of blanks collapsed.
std::string canonicalValue(std::string_view v) {
  v = core::trimSpace(v);
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank run is written only once a later character follows, as a single space: "a \t b"
    // becomes "a b".
    if (blank && !out.empty()) {
      out.push_back(' ');
    }
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string hexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Plain char may be signed, and a byte such as 0xAF would then give a negative index; as
    // unsigned it yields "af".
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return hexLower(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL has; HMAC sets len to the bytes really written, 32 for
  // SHA-256, and only those are returned.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(), &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string sigV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  // Each raw digest is the key of the next HMAC, so the order date, region, service, terminator is
  // part of the result, and hex text in between would give another key.
  std::string k = hmacSha256("AWS4" + std::string(secret), date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  return hmacSha256(k, "aws4_request");
}

SigV4Signature signV4(const SigV4Request& req, const SigV4Scope& scope) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(req.headers.size());
  for (const auto& [k, v] : req.headers) {
    headers.emplace_back(core::toLower(k), canonicalValue(v));
  }
  // Sorting must follow the lowercasing: by raw bytes "X-Amz-Date" would come before "host". Equal
  // names are ordered by value.
  std::ranges::sort(headers);

  SigV4Signature s;
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers.append(k).append(":").append(v).append("\n");
    if (!s.signed_headers.empty()) {
      s.signed_headers += ";";
    }
    s.signed_headers += k;
  }
  // Each header line already ends in a newline, so the extra one leaves an empty line before the
  // list of signed names. Path and query go in unchanged.
  s.canonical_request = req.method + "\n" + req.path + "\n" + req.query + "\n" + canonical_headers +
                        "\n" + s.signed_headers + "\n" + sha256Hex(req.body);

  // The same date goes into the credential scope and the key derivation; the two must agree for
  // the signature to verify.
  const std::string date = scope.amz_date.substr(0, 8);
  const std::string credential_scope =
      date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  s.string_to_sign = "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + credential_scope + "\n" +
                     sha256Hex(s.canonical_request);
  s.signature = hexLower(
      hmacSha256(sigV4SigningKey(scope.secret_access_key, date, scope.region, scope.service),
                 s.string_to_sign));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + scope.access_key_id + "/" + credential_scope +
                    ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  return s;
}

std::string amzDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> buf{};
  // strftime returns the length without the terminator: 0 seconds gives the 16 characters
  // "19700101T000000Z". The literal Z holds because gmtime_r breaks the time down in UTC.
  size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf.data(), n);
}

}  // namespace clients
