/*
 * Asks the query API for the values of an expression over a span of time and turns the first
 * series into a list of samples. range() builds the URL, sends it, and checks the answer from the
 * outside in: HTTP status, JSON, the store's own status, the list, then each pair. It sends the
 * step as given, so a caller that must stay within the point limit passes it through
 * fitRangeStep() first.
 */
#include "metricsquery/range_query.h"

#include "core/json.h"
#include "core/text.h"
#include "http/url_escape.h"
#include "metricsquery/metrics_query.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace metricsquery {
namespace {

constexpr size_t kMaxErrorBody = 300;

std::unexpected<core::Error> shapeError(std::string_view what) {
  return core::fail(core::ErrorKind::kInvalidArgument, "query_range: " + std::string(what));
}

// Writes seconds with three decimals. The zero padding matters: 1700000000050 ms becomes
// "1700000000.050", whereas an unpadded "1700000000.50" would mean half a second.
std::string unixSeconds(core::Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// A sample value as the query API writes it; "NaN", "+Inf" and "-Inf" included.
double sampleValue(const std::string& s) {
  if (s == "NaN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (s == "+Inf" || s == "Inf") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-Inf") {
    return -std::numeric_limits<double>::infinity();
  }
  // from_chars leaves v untouched when the text does not start with a number, so such a sample
  // comes out as NaN instead of failing the whole query.
  double v = std::numeric_limits<double>::quiet_NaN();
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

std::chrono::seconds fitRangeStep(core::Time start, core::Time end, std::chrono::seconds step) {
  // An empty or reversed span needs no widening, so the step goes back as it came.
  if (end <= start) {
    return step;
  }
  // floor(span / s) + 1 points fit when span < kMaxRangePoints * s.
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(end - start);
  // For a week, 604800 s, the division gives 54 and the step becomes 55 s, which makes 10997
  // points; 54 s would make 11201. The + 1 also covers the exact multiple: a span of 11000 s at 1
  // s would be 11001 points, so it gets 2 s.
  return std::max(step, std::chrono::seconds(span.count() / kMaxRangePoints + 1));
}

PromRangeQuery::PromRangeQuery(http::HttpClient& client, std::string base_url,
                               std::chrono::milliseconds timeout)
    : client_(client), base_url_(std::move(base_url)), timeout_(timeout) {}

core::Result<std::vector<Sample>> PromRangeQuery::range(const core::Context& ctx,
                                                        const std::string& expr, core::Time start,
                                                        core::Time end, std::chrono::seconds step) {
  http::ClientRequest req;
  req.url = base_url_ + "/api/v1/query_range?query=" + http::formEscape(expr) +
            "&start=" + unixSeconds(start) + "&end=" + unixSeconds(end) +
            "&step=" + std::to_string(step.count());
  req.timeout = timeout_;
  // 16 << 20 is 16777216 bytes, or 16 MiB.
  req.max_body = 16 << 20;
  ASSIGN_OR_RETURN(http::ClientResponse resp, client_.send(ctx, req));
  if (resp.status != 200) {
    return core::fail(core::ErrorKind::kUnavailable, "query_range " + resp.status_text + ": " +
                                                         core::truncate(resp.body, kMaxErrorBody));
  }
  auto body = core::parseJSON(resp.body);
  if (!body) {
    return shapeError(body.error().message());
  }
  if (!body->is_object()) {
    return shapeError("answer is not an object");
  }
  // Tested before the data, so that a refusal is reported with the store's own "error" text and
  // not as a missing list. An answer without a status counts as refused.
  if (body->value("status", "") != "success") {
    return core::fail(core::ErrorKind::kUnavailable,
                      "query_range: " + body->value("error", std::string("status not success")));
  }
  const core::Json* result = nullptr;
  if (auto data = body->find("data"); data != body->end() && data->is_object()) {
    if (auto r = data->find("result"); r != data->end() && r->is_array()) {
      result = &*r;
    }
  }
  // A missing list is an error here, while a list that is present but empty means no data and
  // returns no samples.
  if (result == nullptr) {
    return shapeError("data.result is not a list");
  }
  std::vector<Sample> out;
  if (result->empty()) {
    return out;
  }
  const core::Json& series = (*result)[0];
  if (!series.is_object() || !series.contains("values") || !series["values"].is_array()) {
    return shapeError("the first series has no values");
  }
  for (const auto& pair : series["values"]) {
    // One pair of another shape fails the whole call, and the samples gathered so far are dropped.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_string()) {
      return shapeError("a value is not a [time, \"number\"] pair");
    }
    out.push_back({pair[0].get<double>(), sampleValue(pair[1].get<std::string>())});
  }
  return out;
}

}  // namespace metricsquery
