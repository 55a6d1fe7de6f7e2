// Signature Version 4 of AWS request signing, for the STS calls that need it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clients {

// What a signature covers. headers holds the headers to sign (names in any case, values as
// sent); query is the canonical query string, already encoded and sorted (empty for a form
// body).
struct SigV4Request {
  std::string method;
  std::string path = "/";
  std::string query{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

struct SigV4Scope {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string service;
  std::string amz_date;  // "YYYYMMDDTHHMMSSZ", UTC; the date is its first 8 characters
};

struct SigV4Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "content-type;host;x-amz-date"
  std::string signature;       // lowercase hexadecimal
  std::string authorization;   // value of the Authorization header
};

// Lowercase hexadecimal of the bytes.
std::string hexLower(std::string_view bytes);
std::string sha256Hex(std::string_view data);
// Raw HMAC-SHA256 of data under key.
std::string hmacSha256(std::string_view key, std::string_view data);
// kSigning: the key derived from the secret for one date, region and service (raw bytes).
std::string sigV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);

SigV4Signature signV4(const SigV4Request& req, const SigV4Scope& scope);

// The UTC time t (seconds since the epoch) as "YYYYMMDDTHHMMSSZ".
std::string amzDate(int64_t unix_seconds);

}  // namespace clients
