#include "report/campaign_report.h"

#include "report/charts.h"
#include "report/html.h"
#include "report/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

namespace report {
namespace {

// The figures of a group of verdicts: one run, or every run of one model.
struct Summary {
  std::string label;
  std::string link;  // the run's report, for a run's row
  size_t scenarios = 0;
  size_t recovered = 0;
  std::vector<double> mttd, mtta, mttr, ttr, score;
  std::map<int64_t, size_t> layers;  // recoveries by owning layer
  size_t misjudgements = 0;

  void add(const store::Verdict& v) {
    scenarios++;
    if (v.recovered) {
      recovered++;
      if (v.layer_actual) {
        layers[*v.layer_actual]++;
      }
    }
    auto push = [](std::vector<double>& to, const std::optional<double>& x) {
      if (x) {
        to.push_back(*x);
      }
    };
    push(mttd, v.mttd_s);
    push(mtta, v.mtta_s);
    push(mttr, v.mttr_s);
    push(ttr, v.ttr_s);
    push(score, v.diagnosis_score);
    misjudgements += static_cast<size_t>(std::max<int64_t>(0, v.misjudge_count));
  }
};

std::optional<double> medianOf(const std::vector<double>& v) {
  if (v.empty()) {
    return std::nullopt;
  }
  return median(v);
}

// "median (min–max)" of the values, or "-".
std::string spreadText(const std::vector<double>& v) {
  if (v.empty()) {
    return "-";
  }
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return cellNumber(median(v)) + " <span class=\"note\">(" + cellNumber(*lo) + "&ndash;" +
         cellNumber(*hi) + ")</span>";
}

void appendSummaryTable(std::string& out, const std::vector<Summary>& rows,
                        std::string_view first_column) {
  out += "<table><tr><th>";
  out += first_column;
  out +=
      "</th><th>scenarios</th><th>recovery rate</th><th>MTTD s</th><th>MTTA s</th>"
      "<th>recovered (SLO windows) s</th><th>service restored s</th><th>diagnosis score</th>"
      "<th>layer 1 / 2 / 3</th><th>misjudgements</th></tr>";
  for (const Summary& s : rows) {
    out += "<tr><td>";
    if (!s.link.empty()) {
      out += "<a href=\"";
      appendEscaped(out, s.link);
      out += "\">";
      appendEscaped(out, s.label);
      out += "</a>";
    } else {
      appendEscaped(out, s.label);
    }
    out += "</td><td class=\"num\">" + std::to_string(s.scenarios) + "</td><td class=\"num\">";
    out += s.scenarios == 0 ? std::string("-")
                            : fmt::format("{:.0f}% ({}/{})",
                                          100.0 * static_cast<double>(s.recovered) /
                                              static_cast<double>(s.scenarios),
                                          s.recovered, s.scenarios);
    out += "</td>";
    for (const auto* v : {&s.mttd, &s.mtta, &s.mttr, &s.ttr}) {
      out += "<td class=\"num\">" + spreadText(*v) + "</td>";
    }
    out += "<td class=\"num\">" + cellNumber(medianOf(s.score)) + "</td>";
    auto layer = [&](int64_t l) {
      auto it = s.layers.find(l);
      return std::to_string(it == s.layers.end() ? 0 : it->second);
    };
    out += "<td class=\"num\">" + layer(1) + " / " + layer(2) + " / " + layer(3) + "</td>";
    out += "<td class=\"num\">" + std::to_string(s.misjudgements) + "</td></tr>";
  }
  out += "</table>\n";
}

void appendDotPlots(std::string& out, const std::vector<Summary>& rows) {
  struct Metric {
    const char* title;
    const char* unit;
    std::vector<double> Summary::* values;
  };
  static constexpr Metric kMetrics[] = {
      {"time to detect", "s", &Summary::mttd},          {"time to approve", "s", &Summary::mtta},
      {"recovered (SLO windows)", "s", &Summary::mttr}, {"service restored", "s", &Summary::ttr},
      {"diagnosis score", "", &Summary::score},
  };
  out += "<div class=\"plots\">";
  for (const Metric& m : kMetrics) {
    std::vector<DotRow> dots;
    dots.reserve(rows.size());
    for (const Summary& s : rows) {
      dots.push_back({s.label, s.*m.values});
    }
    out += "<h3>";
    out += m.title;
    out += "</h3>";
    out += dotPlotSVG(m.unit, dots);
  }
  out += "</div>";
}

}  // namespace

std::string renderCampaignReport(const std::string& campaign,
                                 const std::vector<CampaignRun>& runs) {
  std::string out;
  appendPageStart(out, "Campaign " + campaign);
  out += "<h1>Campaign ";
  appendEscaped(out, campaign);
  out += "</h1>";
  if (runs.empty()) {
    out += "<p class=\"note\">No runs in this campaign.</p>";
    appendPageEnd(out);
    return out;
  }
  std::vector<Summary> by_run;
  by_run.reserve(runs.size());
  std::map<std::string, Summary> by_model;
  for (const CampaignRun& r : runs) {
    std::string model = r.run.model.value_or("");
    if (model.empty()) {
      model = "(no model)";
    }
    Summary s;
    s.label = r.run.run_id + " · " + model + " · " + r.run.status;
    s.link = "/runs/" + r.run.run_id + "/report";
    Summary& m = by_model[model];
    m.label = model;
    for (const store::Verdict& v : r.verdicts) {
      s.add(v);
      m.add(v);
    }
    by_run.push_back(std::move(s));
  }
  std::vector<Summary> models;
  models.reserve(by_model.size());
  for (auto& [name, s] : by_model) {
    models.push_back(std::move(s));
  }
  out += fmt::format(
      "<p class=\"note\">{} runs, {} models. Times are medians with the range in "
      "parentheses; dots show every scenario, bars the median.</p>",
      runs.size(), models.size());
  out += "<h2>By model</h2>";
  appendSummaryTable(out, models, "model");
  appendDotPlots(out, models);
  out += "<h2>By run</h2>";
  appendSummaryTable(out, by_run, "run");
  appendDotPlots(out, by_run);
  appendPageEnd(out);
  return out;
}

}  // namespace report
