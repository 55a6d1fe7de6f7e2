// A metrics store's range query API as the report pages need it in tests: every query is
// answered with four samples spread over the query's own span, the second NaN, so each chart
// draws two pieces of line within its time axis whatever times the test's run has.
#pragma once

#include "fakes/fake_http_server.h"

#include <fmt/format.h>

#include <string>

namespace fakes {

inline void answerRangeQueriesWithinTheirSpan(FakeHttpServer& prom) {
  prom.on("GET", "/api/v1/query_range", [](const httplib::Request& req, httplib::Response& res) {
    double start = std::stod(req.get_param_value("start"));
    double end = std::stod(req.get_param_value("end"));
    double step = (end - start) / 3;
    res.set_content(fmt::format(R"({{"status":"success","data":{{"resultType":"matrix",)"
                                R"("result":[{{"metric":{{}},"values":[[{:.3f},"0.2"],)"
                                R"([{:.3f},"NaN"],[{:.3f},"0.3"],[{:.3f},"0.1"]]}}]}}}})",
                                start, start + step, start + 2 * step, end),
                    "application/json");
  });
}

}  // namespace fakes
