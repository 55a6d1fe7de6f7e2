// DiagnosisClient: the AI diagnosis service as the alert router sees it, and its
// implementation on the shared HTTP client.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "http/client.h"

#include <string>

namespace alerts {

// Largest diagnosis answer read; the rest of a longer body is dropped.
inline constexpr size_t kMaxDiagnosisBody = 1 << 20;

struct DiagnosisReply {
  int status = 0;
  std::string body;  // at most kMaxDiagnosisBody bytes
};

class DiagnosisClient {
 public:
  virtual ~DiagnosisClient() = default;
  // POSTs request_json and returns the answer's status and body, whatever the status.
  // Errors are transport errors only: unreachable service, a URL that cannot be used, and the
  // end of ctx (kDeadlineExceeded, kCancelled). Thread-safe.
  [[nodiscard]] virtual core::Result<DiagnosisReply> post(const core::Context& ctx,
                                                          const std::string& request_json) = 0;
};

// POST to a fixed URL with "Content-Type: application/json", bounded only by ctx.
class HttpDiagnosisClient final : public DiagnosisClient {
 public:
  // client must outlive this object.
  HttpDiagnosisClient(http::HttpClient& client, std::string url)
      : client_(client), url_(std::move(url)) {}

  [[nodiscard]] core::Result<DiagnosisReply> post(const core::Context& ctx,
                                                  const std::string& request_json) override;

 private:
  http::HttpClient& client_;
  const std::string url_;
};

}  // namespace alerts
