/*
 * Runs an instant query over HTTP and reduces the JSON answer to one number or one label. Both
 * public methods take the same path: query() fetches the body of a 200 answer, the body is
 * decoded, resultList() checks the outer shape and yields a pointer to the list, and the method
 * then reads element 0 alone. That pointer aims into the decoded document, or at a static empty
 * list, so the document has to stay in scope while it is used. A part of the wrong type is an
 * error, while a missing part gives NaN in one method and kNotFound in the other.
 */
#include "metricsquery/prometheus_client.h"

#include "core/json.h"
#include "core/text.h"
#include "http/url_escape.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace metricsquery {
namespace {

constexpr size_t kMaxErrorBody = 300;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unexpected<core::Error> decodeError(std::string_view what) {
  return core::fail(core::ErrorKind::kInvalidArgument, "decode mimir answer: " + std::string(what));
}

// Parses a sample value the way the query API writes numbers, including "NaN", "+Inf",
// "-Inf" (any letter case, also "Infinity").
core::Result<double> parseSample(const std::string& text) {
  auto invalid = [&] {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "parse sample " + core::quote(text) + ": invalid syntax");
  };
  std::string_view s = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars rejects a leading '+'. "+Inf" is thus read as
  // "Inf", and "-Inf" as "Inf" negated at the end.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars takes no sign of its own besides '-', and no second sign after ours.
  if (s.empty() || s.front() == '+' || s.front() == '-') {
    return invalid();
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters are tested before the range, so "1e999x" is reported as invalid syntax and
  // "1e999" as out of range.
  if (end != s.data() + s.size()) {
    return invalid();
  }
  if (ec == std::errc::result_out_of_range) {
    return core::fail(core::ErrorKind::kInvalidArgument,
                      "parse sample " + core::quote(text) + ": value out of range");
  }
  if (ec != std::errc()) {
    return invalid();
  }
  return negative ? -v : v;
}

// The "data.result" list of a query answer, checked to be a list of objects (null and
// absent count as empty).
core::Result<const core::Json*> resultList(const core::Json& body) {
  // Static, because the function returns a pointer to it that must stay valid after the call.
  static const core::Json kEmpty = core::Json::array();
  if (body.is_null()) {
    return &kEmpty;
  }
  if (!body.is_object()) {
    return decodeError("answer is not an object");
  }
  auto data = body.find("data");
  if (data == body.end() || data->is_null()) {
    return &kEmpty;
  }
  if (!data->is_object()) {
    return decodeError("data is not an object");
  }
  auto rt = data->find("resultType");
  // The type name is checked but does not steer anything. A "scalar" answer, whose result is a
  // bare pair such as [1700000000, "3"], fails in the loop below because its elements are not
  // objects.
  if (rt != data->end() && !rt->is_null() && !rt->is_string()) {
    return decodeError("data.resultType is not a string");
  }
  auto result = data->find("result");
  if (result == data->end() || result->is_null()) {
    return &kEmpty;
  }
  if (!result->is_array()) {
    return decodeError("data.result is not a list of objects");
  }
  for (const auto& e : *result) {
    // Null elements pass, so callers test is_object() on element 0 before they look inside it.
    if (!e.is_object() && !e.is_null()) {
      return decodeError("data.result is not a list of objects");
    }
  }
  // Points into body: the caller has to keep that document alive and unchanged while it uses the
  // list.
  return &*result;
}

}  // namespace

PrometheusClient::PrometheusClient(http::HttpClient& client, std::string base_url,
                                   std::chrono::milliseconds query_timeout)
    : client_(client), base_url_(std::move(base_url)), query_timeout_(query_timeout) {}

core::Result<std::string> PrometheusClient::query(const core::Context& ctx,
                                                  const std::string& expr) const {
  http::ClientRequest req;
  req.method = "GET";
  // The expression is escaped because braces, quotes, '&' or '+' in it would otherwise change the
  // meaning of the URL.
  req.url = base_url_ + "/api/v1/query?query=" + http::formEscape(expr);
  req.timeout = query_timeout_;
  ASSIGN_OR_RETURN(http::ClientResponse resp, client_.send(ctx, req));
  if (resp.status != 200) {
    return core::fail(core::ErrorKind::kUnavailable, "mimir " + resp.status_text + ": " +
                                                         core::truncate(resp.body, kMaxErrorBody));
  }
  return std::move(resp.body);
}

core::Result<double> PrometheusClient::mimirScalar(const core::Context& ctx,
                                                   const std::string& expr) const {
  ASSIGN_OR_RETURN(std::string body, query(ctx, expr));
  auto doc = core::decodeFirstValue(body);
  if (!doc) {
    return decodeError(doc.error().message());
  }
  ASSIGN_OR_RETURN(const core::Json* result, resultList(*doc));
  // Stays empty when the answer has no status, which then counts as "not success" and gives NaN.
  // The type checks come before that test, so a misshapen answer is an error whatever its status
  // says.
  std::string status;
  if (doc->is_object()) {
    auto st = doc->find("status");
    if (st != doc->end() && !st->is_null()) {
      if (!st->is_string()) {
        return decodeError("status is not a string");
      }
      status = st->get<std::string>();
    }
  }
  const core::Json* value = nullptr;
  if (!result->empty() && (*result)[0].is_object()) {
    auto v = (*result)[0].find("value");
    if (v != (*result)[0].end() && !v->is_null()) {
      if (!v->is_array()) {
        return decodeError("data.result[0].value is not a list");
      }
      value = &*v;
    }
  }
  if (status != "success" || value == nullptr || value->size() < 2) {
    return kNaN;
  }
  const core::Json& sample = (*value)[1];
  // A sample that is not a string is passed on as empty text, which parseSample() rejects:
  // [1700000000, 3] with a bare number ends as a parse error, not as NaN.
  return parseSample(sample.is_string() ? sample.get<std::string>() : std::string());
}

core::Result<std::string> PrometheusClient::mimirTopInstance(const core::Context& ctx,
                                                             const std::string& expr) const {
  ASSIGN_OR_RETURN(std::string body, query(ctx, expr));
  auto doc = core::decodeFirstValue(body);
  if (!doc) {
    return decodeError(doc.error().message());
  }
  ASSIGN_OR_RETURN(const core::Json* result, resultList(*doc));
  std::string instance;
  if (!result->empty() && (*result)[0].is_object()) {
    const core::Json& first = (*result)[0];
    auto metric = first.find("metric");
    if (metric != first.end() && !metric->is_null()) {
      if (!metric->is_object()) {
        return decodeError("data.result[0].metric is not an object");
      }
      auto label = metric->find("instance");
      if (label != metric->end() && !label->is_null()) {
        if (!label->is_string()) {
          return decodeError("data.result[0].metric.instance is not a string");
        }
        instance = label->get<std::string>();
      }
    }
  }
  // An empty list, a null metric, a missing label and an empty label all leave instance empty and
  // end here.
  if (instance.empty()) {
    return core::fail(core::ErrorKind::kNotFound, "no instance sample for " + expr);
  }
  return instance;
}

}  // namespace metricsquery
