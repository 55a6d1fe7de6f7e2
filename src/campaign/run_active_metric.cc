#include "campaign/run_active_metric.h"

#include <string_view>

namespace campaign {
namespace {

// A label value of the text exposition: backslash, double quote and line break escaped.
void appendLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void RunActiveMetric::expose(std::string& out) const {
  out += "# HELP harness_run_active 1 while the labelled run is executing\n";
  out += "# TYPE harness_run_active gauge\n";
  std::optional<ActiveRun> run = current_();
  if (!run) {
    return;
  }
  out += "harness_run_active{campaign=\"";
  appendLabelValue(out, run->campaign);
  out += "\",model=\"";
  appendLabelValue(out, run->model);
  out += "\",run_id=\"";
  appendLabelValue(out, run->run_id);
  out += "\"} 1\n";
}

}  // namespace campaign
