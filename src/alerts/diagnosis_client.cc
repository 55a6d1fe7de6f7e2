/*
 * Posts the request JSON to the fixed URL and copies the answer into the reply without testing its
 * status, so a 500 is a reply and a failed send an error.
 */
#include "alerts/diagnosis_client.h"

namespace alerts {

core::Result<DiagnosisReply> HttpDiagnosisClient::post(const core::Context& ctx,
                                                       const std::string& request_json) {
  http::ClientRequest req{
      .method = "POST",
      .url = url_,
      .headers = {{"Content-Type", "application/json"}},
      .body = request_json,
      .max_body = kMaxDiagnosisBody,
  };
  ASSIGN_OR_RETURN(http::ClientResponse res, client_.send(ctx, req));
  return DiagnosisReply{.status = res.status, .body = std::move(res.body)};
}

}  // namespace alerts
