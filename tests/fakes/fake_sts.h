// A fake of AWS STS on a FakeHttpServer: AssumeRoleWithWebIdentity issues credentials,
// GetCallerIdentity recomputes the request's SigV4 signature with the issued secret and
// refuses a mismatch, as the real service does.
#pragma once

#include "clients/sigv4.h"
#include "fakes/fake_http_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

namespace fakes {

// Plays the token service for a client that trades a web identity token for credentials and then
// signs a call with them. Each POST to "/" goes to serve, which decodes the form body and branches
// on its Action. The assume branch hands out fixed constants, and the identity branch accepts only
// signatures made with those same constants, so the fake keeps no record of what it issued. Tests
// may change the refusal or the ARN while the server runs, because mu_ guards both against the
// handler threads.
class FakeSts {
 public:
  // Issued by the assume answer and demanded again by signatureMatches, so a client that signs
  // with credentials from elsewhere gets 403.
  static constexpr const char* kKeyId = "ASIAFAKEKEYID0000001";
  static constexpr const char* kSecret = "fakeSecret/With+Signs";
  static constexpr const char* kToken = "FQoGZXIvYXdzFAKETOKEN";
  // Part of the expected credential scope: a request signed for another region fails the prefix
  // check before any signature is computed.
  static constexpr const char* kRegion = "ap-northeast-1";

  FakeSts() {
    server_.on("POST", "/",
               [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }

  // The parameters of a form body, decoded.
  static std::map<std::string, std::string> formParams(const std::string& body) {
    // A repeated key keeps its last value, and an empty body gives an empty map.
    std::map<std::string, std::string> out;
    std::stringstream ss(body);
    std::string pair;
    while (std::getline(ss, pair, '&')) {
      size_t eq = pair.find('=');
      // Without '=', eq is npos and substr takes the whole pair as the key, with an empty value.
      std::string k = pair.substr(0, eq);
      std::string v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      // Decoding comes after the split, so an encoded '&' or '=' stays inside its value:
      // "a=x%26y+z&b" gives a = "x&y z" and b = "".
      out[decode(k)] = decode(v);
    }
    return out;
  }

  std::string url() const { return server_.baseURL(); }
  FakeHttpServer& server() { return server_; }

  // Answers AssumeRoleWithWebIdentity with this status and XML error code when set.
  void refuseAssume(int status, std::string code, std::string message) {
    // The refusal stays in force for later assume calls and is tested before their parameters are,
    // so even a malformed request gets it. GetCallerIdentity is unaffected.
    std::lock_guard lock(mu_);
    refusal_ = Refusal{status, std::move(code), std::move(message)};
  }
  // The caller ARN GetCallerIdentity answers; empty leaves the element out.
  void setArn(std::string arn) {
    std::lock_guard lock(mu_);
    arn_ = std::move(arn);
  }

 private:
  struct Refusal {
    int status;
    std::string code;
    std::string message;
  };

  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // "%3A" becomes stoi("3A", 16) = 58, which is ':'. A '%' with fewer than two characters
        // after it fails the condition above and is copied as it stands.
        out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
        // Skips the two digits; the loop's own increment passes the '%'.
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  static void error(httplib::Response& res, int status, const std::string& code,
                    const std::string& message) {
    res.status = status;
    res.set_content(R"(<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error>)"
                    "<Type>Sender</Type><Code>" +
                        code + "</Code><Message>" + message +
                        "</Message></Error><RequestId>req-1</RequestId></ErrorResponse>",
                    "text/xml");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    auto p = formParams(req.body);
    // Held to the end because both branches read guarded members. Parsing the body needs no lock,
    // as it touches only the request.
    std::lock_guard lock(mu_);
    // Indexing a missing key yields an empty string, so an absent parameter and an empty one are
    // treated alike here and in the checks below.
    if (p["Action"] == "AssumeRoleWithWebIdentity") {
      if (refusal_) {
        error(res, refusal_->status, refusal_->code, refusal_->message);
        return;
      }
      // The assume call has to arrive unsigned, since the caller has no credentials yet; an
      // Authorization header is therefore an error. Session name and duration must match exactly,
      // while the role and the token need only be non-empty.
      if (req.has_header("Authorization") || p["Version"] != "2011-06-15" || p["RoleArn"].empty() ||
          p["RoleSessionName"] != "harness-runner" || p["DurationSeconds"] != "3600" ||
          p["WebIdentityToken"].empty()) {
        error(res, 400, "ValidationError", "bad AssumeRoleWithWebIdentity request");
        return;
      }
      res.set_content(
          R"(<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
          "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>" +
              std::string(kKeyId) + "</AccessKeyId><SecretAccessKey>" + kSecret +
              "</SecretAccessKey><SessionToken>" + kToken +
              "</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration></Credentials>"
              "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
          "text/xml");
      return;
    }
    if (p["Action"] == "GetCallerIdentity") {
      // Checked before the ARN is used, so a badly signed request gets 403 whatever setArn has
      // stored.
      if (!signatureMatches(req)) {
        error(res, 403, "SignatureDoesNotMatch", "signature mismatch");
        return;
      }
      std::string arn = arn_.empty() ? "" : "<Arn>" + arn_ + "</Arn>";
      res.set_content(
          R"(<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">)"
          "<GetCallerIdentityResult><Account>123456789012</Account>" +
              arn + "</GetCallerIdentityResult></GetCallerIdentityResponse>",
          "text/xml");
      return;
    }
    error(res, 400, "InvalidAction", "unknown action");
  }

  // Recomputes the signature over the headers the request says it signed.
  static bool signatureMatches(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string date = req.get_header_value("X-Amz-Date");
    // The scope's day is the first eight characters of the request's own X-Amz-Date:
    // "20300101T000000Z" gives "20300101". No clock is consulted, so an old date is not refused
    // for its age.
    const std::string want_prefix = "AWS4-HMAC-SHA256 Credential=" + std::string(kKeyId) + "/" +
                                    date.substr(0, 8) + "/" + kRegion + "/sts/aws4_request, ";
    if (!auth.starts_with(want_prefix) || req.get_header_value("X-Amz-Security-Token") != kToken) {
      return false;
    }
    size_t sh = auth.find("SignedHeaders=");
    size_t sg = auth.find(", Signature=");
    if (sh == std::string::npos || sg == std::string::npos) {
      return false;
    }
    clients::SigV4Request sreq{.method = req.method, .path = req.path, .body = req.body};
    // 14 is the length of "SignedHeaders=", so this cuts out just the list between that label and
    // ", Signature=".
    std::stringstream names(auth.substr(sh + 14, sg - sh - 14));
    std::string name;
    while (std::getline(names, name, ';')) {
      // Headers are added in the order the client listed them: "host;x-amz-date" gives two
      // entries, host first. One that is listed but not sent goes in with an empty value.
      sreq.headers.emplace_back(name, req.get_header_value(name.c_str()));
    }
    auto sig = clients::signV4(sreq, {.access_key_id = kKeyId,
                                      .secret_access_key = kSecret,
                                      .region = kRegion,
                                      .service = "sts",
                                      .amz_date = date});
    // Compares the whole header, not just the hex signature, so scope, header list and layout must
    // also equal what signV4 writes.
    return sig.authorization == auth;
  }

  std::mutex mu_;
  std::optional<Refusal> refusal_;                                                 // guarded by mu_
  std::string arn_ = "arn:aws:sts::123456789012:assumed-role/lab/harness-runner";  // guarded by mu_
  FakeHttpServer server_;  // last: stopped before the state goes away
};

}  // namespace fakes
