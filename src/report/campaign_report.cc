/*
 * Builds a campaign's HTML report in memory as one string, from its runs and their verdicts. The
 * main renderCampaignReport walks the verdicts once, adding each to three Groups (its scenario and
 * model, its model, its run), and then formats the tables, the pairwise comparison and the dot
 * plots from those Groups. outcomeOf decides what a verdict counts as, and both Group::add and the
 * shadow table ask it, so aborted scenarios are treated alike in both. Groups and points hold
 * views and pointers into the caller's runs, which must stay alive and unmoved until the page is
 * finished. The sections on proposals read separate outcome rows, joined to the runs by run id,
 * and appear only when those rows were loaded.
 */
#include "report/campaign_report.h"

#include "report/charts.h"
#include "report/html.h"
#include "report/page.h"
#include "report/proposal_outcomes.h"
#include "report/run_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace report {
namespace {

// The figures of a verdict, in the order of the tables and plots.
enum Figure : uint8_t { kMttd, kMtta, kMttr, kTtr, kScore, kFigureCount };

// How one figure is presented; the tables, the comparison, the plots and the legend all read it
// from here, so their wording agrees.
struct FigureInfo {
  std::string_view head;     // the column head
  std::string_view title;    // the dot plot's title
  std::string_view unit;     // "s", or empty for a score
  std::string_view meaning;  // what it measures, for the legend and the heads' hover text
  // Decides the winner in differenceCell: true for the times, false for the score.
  bool lower_is_better;
};

// Indexed by Figure, so the entries must stand in the enum's order. Group::values and the array in
// Group::add use the same index; an entry out of place would compile and put a head over another
// figure's numbers.
constexpr std::array<FigureInfo, kFigureCount> kFigures = {{
    {"MTTD s", "MTTD: time to detect", "s", "seconds from the injection to the first firing alert",
     true},
    {"MTTA s", "MTTA: time to approve", "s",
     "seconds from the first remediation proposal to the first approval", true},
    {"MTTR s (SLO windows)", "MTTR: recovered (SLO windows)", "s",
     "seconds from the injection until the service-level objectives held again over their "
     "windows; only a recovered scenario has one",
     true},
    {"TTR s (service restored)", "TTR: service restored", "s",
     "seconds from the start of the inject step to the first moment of lasting health of the "
     "short-window signals",
     true},
    {"diagnosis score", "diagnosis score", "",
     "the AI's root-cause label against the scenario's: 1 exact, 0.5 same category, 0 otherwise",
     false},
}};

// The class names are those the functions below write into their cells and SVG elements, so a
// rename has to be made in both places.
constexpr std::string_view kStyle =
    // Many columns: a wider page, smaller type, and each range on a line under its median.
    "<style>body{max-width:1400px}.wide{overflow-x:auto}.wide table{font-size:13px}"
    ".wide td,.wide th{padding-left:6px;padding-right:6px}.wide td.num{white-space:nowrap}"
    ".wide td.num .note{display:block;font-size:11px}"
    "td.key{min-width:90px;max-width:220px;overflow-wrap:anywhere}td.key.run{white-space:nowrap;"
    "max-width:none}"
    "dl.figures{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;margin:8px 0}"
    "dl.figures dt{font-weight:600}dl.figures dd{margin:0}.better{color:#17803d}"
    "line.grid{stroke:#e3e7ec}text.axis-title{fill:#1d2430}.left-out{color:#b42318;"
    "font-weight:600}</style>";

// One value of a figure and the verdict it comes from.
struct Point {
  // Kept as stored, so it may be NaN or infinite; finiteValues and the plot filter it later.
  double value = 0;
  // Both pointers refer to the caller's runs and are not owned. They let a dot name its run,
  // scenario and model on hover.
  const store::RunRow* run = nullptr;
  const store::Verdict* verdict = nullptr;
};

// The verdicts of a group: one scenario under one model, one model, or one run.
struct Group {
  // A set, so a run with several verdicts in the group counts once. The views point at the run ids
  // in the caller's rows.
  std::set<std::string_view> runs;
  size_t recovered = 0;
  size_t not_recovered = 0;
  size_t aborted = 0;
  // One list per Figure, holding only finished verdicts that have that figure, so the lists may
  // differ in length.
  std::array<std::vector<Point>, kFigureCount> values;
  // May add up to less than finished(), as a verdict without a layer from 1 to 3 is not counted
  // here.
  std::array<size_t, 3> layers{};  // finished scenarios by owning layer 1, 2, 3
  // Finished scenarios whose expected layer is known, and those that ended at it.
  size_t with_expected = 0;
  size_t at_expected = 0;
  int64_t misjudgements = 0;

  size_t finished() const { return recovered + not_recovered; }
  // Empty when nothing finished, so a group of aborted scenarios shows "-" and not 0%. With 3
  // recovered, 1 not recovered and 2 aborted the rate is 3/4 = 0.75.
  std::optional<double> rate() const {
    if (finished() == 0) {
      return std::nullopt;
    }
    return static_cast<double>(recovered) / static_cast<double>(finished());
  }

  // The figures, layer and misjudgements of a scenario cut short are not its outcome: it
  // counts as aborted and nothing else.
  void add(const CampaignRun& r, const store::Verdict& v, std::optional<int64_t> expected) {
    // Done before the abort check, so a run whose scenario was cut short still counts in the runs
    // column.
    runs.insert(r.run.run_id);
    Outcome outcome = outcomeOf(r.run, v);
    if (outcome == Outcome::kAborted) {
      aborted++;
      return;
    }
    (outcome == Outcome::kRecovered ? recovered : not_recovered)++;
    // The order must be that of Figure, since the index f is also the index into values.
    const std::array<std::optional<double>, kFigureCount> figures = {v.mttd_s, v.mtta_s, v.mttr_s,
                                                                     v.ttr_s, v.diagnosis_score};
    for (size_t f = 0; f < kFigureCount; ++f) {
      // A missing figure is skipped and not taken as zero, which would pull the median down.
      if (figures[f]) {
        values[f].push_back({*figures[f], &r.run, &v});
      }
    }
    // The range check also guards the array index: layer 1 goes to slot 0, layer 3 to slot 2.
    if (v.layer_actual && *v.layer_actual >= 1 && *v.layer_actual <= 3) {
      layers[static_cast<size_t>(*v.layer_actual - 1)]++;
    }
    if (expected) {
      with_expected++;
      // Compares two optionals: a verdict without an actual layer equals no expected one, so it
      // counts in with_expected but not here.
      at_expected += v.layer_actual == expected ? 1 : 0;
    }
    // A negative count adds nothing, so it cannot cancel another scenario's misjudgements.
    misjudgements += std::max<int64_t>(0, v.misjudge_count);
  }
};

// NaN has no place in an ordering, so it would upset the minimum, maximum and median, and an
// infinity would stretch a range or an axis without end. Medians, ranges and plots therefore take
// their values through here.
std::vector<double> finiteValues(const std::vector<Point>& points) {
  std::vector<double> out;
  out.reserve(points.size());
  for (const Point& p : points) {
    if (std::isfinite(p.value)) {
      out.push_back(p.value);
    }
  }
  return out;
}

// Empty when no finite value is left, which callers show as "-".
std::optional<double> medianOf(const std::vector<Point>& points) {
  std::vector<double> v = finiteValues(points);
  if (v.empty()) {
    return std::nullopt;
  }
  return median(std::move(v));
}

// "median (min–max)" of the values, the median alone when the range is a single value (one
// run, or runs that all gave the same), or "-".
std::string spreadText(const std::vector<Point>& points) {
  std::vector<double> v = finiteValues(points);
  if (v.empty()) {
    return "-";
  }
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  // lo and hi are iterators into v, so both texts must be made before v is moved into median
  // below.
  std::string l = cellNumber(*lo);
  std::string h = cellNumber(*hi);
  std::string m = cellNumber(median(std::move(v)));
  // Compares the formatted texts, not the values, so a range whose two ends print alike is dropped
  // too.
  if (l == h) {
    return m;
  }
  // This is markup, so callers append it as it is; escaping it again would show the tags.
  return m + " <span class=\"note\">(" + l + "&ndash;" + h + ")</span>";
}

// A shadow run's model is a group of its own: proposals scored without acting are set beside
// the same model's live runs, never pooled with them.
std::string modelName(const store::RunRow& run) {
  // A missing model and an empty one fall into the same group.
  std::string model = run.model.value_or("");
  if (model.empty()) {
    model = "(no model)";
  }
  return run.shadow ? model + " (shadow)" : model;
}

// Counts the characters of UTF-8 text by skipping continuation bytes, whose top two bits are 10.
// "é–a" has 2 + 3 + 1 = 6 bytes and gives 3.
size_t charCount(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts a label after max_chars characters (between characters) with an ellipsis.
std::string cutLabel(std::string_view label, size_t max_chars) {
  if (charCount(label) <= max_chars) {
    return std::string(label);
  }
  size_t end = 0;
  for (size_t chars = 0; end < label.size(); ++end) {
    // Stops at the first byte of the character after the last one kept, so no character is split.
    // chars goes up only on such first bytes, because the right side of && runs only for them. For
    // "abc" and a limit of 2, chars is 2 when end reaches 2, and the result is "ab" with the
    // ellipsis.
    if ((static_cast<unsigned char>(label[end]) & 0xC0) != 0x80 && chars++ == max_chars) {
      break;
    }
  }
  return std::string(label.substr(0, end)) + "\u2026";
}

// A table cell naming a scenario, model or status, whole: a long name wraps in its cell.
std::string keyCell(std::string_view text) { return "<td class=\"key\">" + escape(text) + "</td>"; }

// The expected layer of a scenario, if the scenarios loaded name it.
std::optional<int64_t> expectedOf(const ExpectedLayers& expected, std::string_view scenario) {
  // A scenario the map does not hold gives an empty result: its expected layer shows as "-" and
  // its verdicts stay out of with_expected.
  auto it = expected.find(scenario);
  return it == expected.end() ? std::nullopt : std::optional<int64_t>(it->second);
}

// Coordinates with one decimal.
std::string num(double v) { return fmt::format("{:.1f}", v); }

// A table's row: its first cells (whole <td> elements) and its group.
struct TableRow {
  // Appended without escaping, so whoever fills a row must have escaped the text in it.
  std::vector<std::string> keys;
  // Not owned and must be set: appendGroupTable dereferences it unchecked.
  const Group* group = nullptr;
};

// Takes plain text for both arguments and escapes them itself, the meaning inside a quoted
// attribute.
void appendHead(std::string& out, std::string_view head, std::string_view meaning) {
  out += "<th title=\"";
  appendEscaped(out, meaning);
  out += "\">";
  appendEscaped(out, head);
  out += "</th>";
}

// Writes one table for any grouping. Each row must bring as many key cells as there are key_heads,
// and the cells below are written in the order of the heads; a column added to one loop needs its
// counterpart in the other.
void appendGroupTable(std::string& out, const std::vector<std::string_view>& key_heads,
                      bool runs_column, const std::vector<TableRow>& rows) {
  out += "<div class=\"wide\"><table><tr>";
  for (std::string_view h : key_heads) {
    appendHead(out, h, h);
  }
  // The same flag guards the cell in each row. The table by run passes false, as each of its rows
  // is a single run.
  if (runs_column) {
    appendHead(out, "runs", "runs with a verdict of this scenario (all runs, for a model)");
  }
  appendHead(out, "recovered", "scenarios whose service-level objectives held again in time");
  appendHead(out, "not recovered", "finished scenarios that did not recover in their window");
  appendHead(out, "aborted", "scenarios cut short by an abort: neither recovered nor failed");
  appendHead(out, "recovery rate", "recovered of the finished (recovered or not) scenarios");
  for (const FigureInfo& f : kFigures) {
    appendHead(out, f.head, f.meaning);
  }
  appendHead(out, "layer 1 / 2 / 3",
             "finished scenarios by the layer that owned the outcome: 1 the platform alone, "
             "2 the AI path, 3 a human");
  appendHead(out, "at expected layer",
             "finished scenarios that ended at the layer their scenario expects, of those whose "
             "scenario is loaded");
  appendHead(out, "misjudgements", "diagnoses that missed, over the finished scenarios");
  out += "</tr>";
  for (const TableRow& row : rows) {
    const Group& g = *row.group;
    out += "<tr>";
    for (const std::string& k : row.keys) {
      out += k;
    }
    if (runs_column) {
      out += fmt::format("<td class=\"num\">{}</td>", g.runs.size());
    }
    out +=
        fmt::format("<td class=\"num\">{}</td><td class=\"num\">{}</td><td class=\"num\">{}</td>",
                    g.recovered, g.not_recovered, g.aborted);
    out += "<td class=\"num\">";
    // The share is followed by its counts, as in "75% (3/4)", so a rate from few scenarios can be
    // told from one with many.
    auto rate = g.rate();
    out += rate ? fmt::format("{:.0f}% ({}/{})", 100.0 * *rate, g.recovered, g.finished())
                : std::string("-");
    out += "</td>";
    // values is in the order of kFigures, which wrote the heads.
    for (const auto& v : g.values) {
      out += "<td class=\"num\">" + spreadText(v) + "</td>";
    }
    out +=
        fmt::format("<td class=\"num\">{} / {} / {}</td>", g.layers[0], g.layers[1], g.layers[2]);
    // "-" means that no finished scenario here has a known expected layer. Otherwise the cell is
    // marked as differing as soon as one of them ended elsewhere: 3/4 is marked, 4/4 is not.
    out += g.with_expected == 0 ? std::string("<td class=\"num\">-</td>")
                                : fmt::format("<td class=\"num{}\">{}/{}</td>",
                                              g.at_expected == g.with_expected ? "" : " differs",
                                              g.at_expected, g.with_expected);
    out += fmt::format("<td class=\"num\">{}</td></tr>", g.misjudgements);
  }
  out += "</table></div>\n";
}

// The difference of b from a in a cell, and which of the two did better.
std::string differenceCell(std::optional<double> a, std::optional<double> b, bool lower_is_better,
                           std::string_view unit, int decimals, std::string_view hover) {
  // With a value missing or not finite on either side there is nothing to compare, and no winner
  // is named.
  if (!a || !b || !std::isfinite(*a) || !std::isfinite(*b)) {
    return "<td class=\"num\">-</td>";
  }
  double d = *b - *a;
  // Rounded to the decimals on display, so the verdict agrees with the number beside it. With one
  // decimal a difference of 0.04 becomes 0 and reads "same", while 0.06 becomes 0.1 and has a
  // winner.
  double shown = std::round(d * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
  std::string verdict;
  if (shown == 0) {
    verdict = "same";
  } else {
    // For a time, A 20 and B 12 give d = -8: negative, and lower is better, so B did better. For a
    // score, d = -0.5 is negative where higher is better, so A did.
    verdict = ((d < 0) == lower_is_better) ? "B better" : "A better";
  }
  // A difference that rounds to zero is printed from a plain 0.0, because a small negative one
  // such as -0.04 would otherwise read "-0.0".
  return fmt::format(
      "<td class=\"num\" title=\"{}\">{:+.{}f}{} <span class=\"better\">{}</span></td>",
      escape(hover), shown == 0 ? 0.0 : d, decimals, unit, verdict);
}

// Writes one row for each pair of models that finished the same scenario. The groups are keyed by
// scenario and then model, so A is the model whose name sorts first.
void appendComparison(std::string& out,
                      const std::map<std::pair<std::string, std::string>, Group>& groups) {
  // The scenarios' groups with a finished scenario, model by model.
  std::map<std::string_view, std::vector<std::pair<std::string_view, const Group*>>> by_scenario;
  for (const auto& [key, g] : groups) {
    // A group with only aborted scenarios has no rate and no figures to compare.
    if (g.finished() > 0) {
      // Views and pointers into groups, which stays unchanged while they are in use.
      by_scenario[key.first].emplace_back(key.second, &g);
    }
  }
  std::string rows;
  for (const auto& [scenario, models] : by_scenario) {
    for (size_t i = 0; i < models.size(); ++i) {
      // Starting after i gives each pair once and no model against itself: three models make the
      // rows 1-2, 1-3 and 2-3.
      for (size_t j = i + 1; j < models.size(); ++j) {
        const auto& [name_a, a] = models[i];
        const auto& [name_b, b] = models[j];
        rows += "<tr>" + keyCell(scenario) + keyCell(name_a) + keyCell(name_b);
        rows += fmt::format("<td class=\"num\">{} / {}</td>", a->runs.size(), b->runs.size());
        auto pct = [](const Group& g) {
          return fmt::format("{:.0f}% ({}/{})", 100.0 * g.rate().value_or(0), g.recovered,
                             g.finished());
        };
        // The rates are turned into percentages before the subtraction, so the result is in
        // percentage points: 0.50 for A and 0.75 for B show as +25 pp. The false says that a
        // higher rate is better.
        rows += differenceCell(a->rate().transform([](double r) { return 100 * r; }),
                               b->rate().transform([](double r) { return 100 * r; }), false, " pp",
                               0, "A " + pct(*a) + ", B " + pct(*b));
        for (size_t f = 0; f < kFigureCount; ++f) {
          auto ma = medianOf(a->values[f]);
          auto mb = medianOf(b->values[f]);
          rows +=
              differenceCell(ma, mb, kFigures[f].lower_is_better, "", 1,
                             fmt::format("median A {}, B {} (of {} and {} values)", cellNumber(ma),
                                         cellNumber(mb), a->values[f].size(), b->values[f].size()));
        }
        rows += "</tr>";
      }
    }
  }
  // The rows are built before the table's head, so that a campaign without any pair gets a
  // sentence in place of an empty table.
  if (rows.empty()) {
    out += "<p class=\"note\">No scenario finished under two or more models.</p>";
    return;
  }
  out +=
      "<p class=\"note\">For each scenario finished under two models A and B: B's median minus "
      "A's, and B's recovery rate minus A's in percentage points, with the model that did "
      "better (shorter times, higher score and rate). Hover a cell for both values.</p>";
  out += "<div class=\"wide\"><table><tr>";
  appendHead(out, "scenario", "scenario");
  appendHead(out, "model A", "model A");
  appendHead(out, "model B", "model B");
  appendHead(out, "runs A / B", "runs with a verdict of the scenario under each model");
  appendHead(out, "recovery rate B − A", "difference of the recovery rates, percentage points");
  for (const FigureInfo& f : kFigures) {
    appendHead(out, std::string(f.head) + " B − A",
               std::string("difference of the medians: ") + std::string(f.meaning));
  }
  out += "</tr>" + rows + "</table></div>\n";
}

// The label is plain text, escaped when drawn. The points belong to a Group, which must outlive
// the drawing.
struct PlotRow {
  std::string label;
  const std::vector<Point>* points = nullptr;
};

// Every value as a dot on its row (hover: run, scenario, model and value), the row's median
// as a bar and its range as a line, over an axis with round ticks and its title. Labels stay
// in their column whatever their length: cut to fit, clipped to it, whole on hover.
void appendDotPlot(std::string& out, const FigureInfo& figure, const std::vector<PlotRow>& rows,
                   int plot_id) {
  constexpr double kLabelWidth = 300;
  constexpr size_t kLabelChars = 40;  // of the 11px labels, generously, in kLabelWidth
  constexpr double kPlotLeft = kLabelWidth + 16;
  constexpr double kPlotWidth = 480;
  constexpr double kRowHeight = 22;
  constexpr double kAxisHeight = 40;
  double rows_height = kRowHeight * static_cast<double>(rows.size());
  // The last 40 leave room to the right of the axis, so the width is 316 + 480 + 40 = 836. Three
  // rows are 66 high and, with the axis, the drawing is 106.
  double width = kPlotLeft + kPlotWidth + 40;
  double height = rows_height + kAxisHeight;

  // Starting from zero keeps zero on the axis, so distances from the left compare fairly between
  // rows; only a negative value moves the lower end.
  double lo = 0;
  double hi = figure.unit.empty() ? 1 : 0;  // a score's axis spans 0 to 1 at least
  for (const PlotRow& r : rows) {
    for (const Point& p : *r.points) {
      if (std::isfinite(p.value)) {
        lo = std::min(lo, p.value);
        hi = std::max(hi, p.value);
      }
    }
  }
  // With no values, or only zeros, a time's axis would have no length, and x below would divide by
  // zero.
  if (hi <= lo) {
    hi = lo + 1;
  }
  double step = niceValueStep(hi - lo, 5, false);
  // Both ends are widened to whole steps, so the ticks fall on multiples of the step and each
  // finite value lies within the axis. With a step of 50 and a highest value of 130 the axis runs
  // from 0 to 150.
  double axis_lo = std::floor(lo / step) * step;
  double axis_hi = std::ceil(hi / step) * step;
  // Maps a value to its horizontal position. On an axis from 0 to 150, the value 75 lands at 316 +
  // 0.5 * 480 = 556.
  auto x = [&](double v) { return kPlotLeft + (v - axis_lo) / (axis_hi - axis_lo) * kPlotWidth; };
  // Decimals for the tick labels, from the step's power of ten: 0.2 has a logarithm near -0.7,
  // whose floor is -1, so one decimal; 50 gives none. The tiny addition keeps a step such as 0.001
  // from gaining a digit when its logarithm comes out just below a whole number.
  int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));

  // The clip path's id carries plot_id because ids are shared by the whole page; with equal ids
  // the plots would refer to one another's clip.
  out += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"dots\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\"><clipPath id=\"labels-{2}\"><rect x=\"0\" y=\"0\" width=\"{3}\" "
      "height=\"{1}\"/></clipPath>",
      num(width), num(height), plot_id, num(kLabelWidth));
  // Rounded, not truncated: a quotient such as 2.9999999 would otherwise lose the last tick. An
  // axis from 0 to 150 with a step of 50 gives 3, hence four ticks with both ends.
  auto ticks = static_cast<int>(std::lround((axis_hi - axis_lo) / step));
  for (int i = 0; i <= ticks; ++i) {
    // Computed afresh from the index, so rounding errors do not add up along the axis. What is
    // left of one near zero is printed as 0.0 below.
    double v = axis_lo + step * i;
    out += fmt::format(
        "<line class=\"grid\" x1=\"{0}\" y1=\"0\" x2=\"{0}\" y2=\"{1}\"/>"
        "<text class=\"tick\" x=\"{0}\" y=\"{2}\" text-anchor=\"middle\">{3:.{4}f}</text>",
        num(x(v)), num(rows_height + 4), num(rows_height + 16), std::abs(v) < step / 2 ? 0.0 : v,
        decimals);
  }
  out += fmt::format(
      "<line class=\"axis\" x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\"/>"
      "<text class=\"axis-title\" x=\"{3}\" y=\"{4}\" text-anchor=\"middle\">{5}</text>",
      num(kPlotLeft), num(kPlotLeft + kPlotWidth), num(rows_height + 4),
      num(kPlotLeft + kPlotWidth / 2), num(rows_height + 34),
      escape(std::string(figure.title) + (figure.unit.empty() ? "" : ", seconds")));

  out += fmt::format("<g clip-path=\"url(#labels-{})\">", plot_id);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The middle of the row: 11 for the first, 33 for the second. The drawing loop below uses the
    // same formula, which keeps the labels level with their dots.
    double y = kRowHeight * static_cast<double>(i) + kRowHeight / 2;
    out += fmt::format("<text class=\"row\" x=\"4\" y=\"{}\">", num(y + 4));
    appendEscaped(out, cutLabel(rows[i].label, kLabelChars));
    out += "<title>";
    appendEscaped(out, rows[i].label);
    out += "</title></text>";
  }
  out += "</g>";

  for (size_t i = 0; i < rows.size(); ++i) {
    double y = kRowHeight * static_cast<double>(i) + kRowHeight / 2;
    std::vector<double> finite = finiteValues(*rows[i].points);
    // A row without finite values keeps its place and says so, so the plots of all figures list
    // the same rows.
    if (finite.empty()) {
      out += fmt::format("<text class=\"series-empty\" x=\"{}\" y=\"{}\">no values</text>",
                         num(kPlotLeft + 4), num(y + 4));
      continue;
    }
    auto [lo_it, hi_it] = std::minmax_element(finite.begin(), finite.end());
    out += fmt::format("<line class=\"spread\" x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\"/>",
                       num(x(*lo_it)), num(x(*hi_it)), num(y));
    // Goes over the points and not the finite values, because the hover text needs each value's
    // run and verdict; the check for finite values is therefore repeated here.
    for (const Point& p : *rows[i].points) {
      if (!std::isfinite(p.value)) {
        continue;
      }
      out += fmt::format("<circle class=\"dot\" cx=\"{}\" cy=\"{}\" r=\"4\"><title>",
                         num(x(p.value)), num(y));
      // The ids and the model go in as plain text and the finished line is escaped as a whole.
      appendEscaped(out, fmt::format("{} · {} · {}: {:.4g}{}{}", p.run->run_id,
                                     p.verdict->scenario_id, modelName(*p.run), p.value,
                                     figure.unit.empty() ? "" : " ", figure.unit));
      out += "</title></circle>";
    }
    // Passed without a move, since the number of values is still printed below. SVG paints in
    // document order, so the bar lies on top of the dots.
    double m = median(finite);
    out += fmt::format(
        "<line class=\"median\" x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"><title>median {3:.4g}"
        "{4} of {5}</title></line>",
        num(x(m)), num(y - 8), num(y + 8), m, escape(figure.unit.empty() ? "" : " s"),
        finite.size());
  }
  out += "</svg>";
}

// The opening entry describes in words what outcomeOf decides, and has to change with it.
void appendLegend(std::string& out) {
  out +=
      "<dl class=\"figures\"><dt>recovered / not recovered / aborted</dt><dd>how each "
      "scenario of a run ended. A scenario cut short by an abort (or not recovered in a run "
      "that ended aborted) is neither recovered nor failed: it is counted apart and adds "
      "nothing to the rates, times, layers and misjudgements.</dd>"
      "<dt>recovery rate</dt><dd>recovered of the finished scenarios.</dd>";
  // Uses the same heads and meanings as the tables, so a new figure gets its legend entry without
  // a change here.
  for (const FigureInfo& f : kFigures) {
    out += "<dt>";
    appendEscaped(out, f.head);
    out += "</dt><dd>";
    appendEscaped(out, f.meaning);
    out += "; median, with the range in parentheses where the values differ.</dd>";
  }
  out +=
      "<dt>layer 1 / 2 / 3</dt><dd>finished scenarios by the layer that owned the outcome: 1 "
      "the platform alone, 2 the AI path (a diagnosis or an approved action), 3 a human "
      "action.</dd><dt>expected layer, at expected layer</dt><dd>the layer the scenario "
      "expects to own its outcome, and how many finished scenarios ended there.</dd>"
      "<dt>misjudgements</dt><dd>diagnoses that scored 0 or missed an "
      "escalation.</dd></dl>";
}

// ---- shadow and live, and the proposals' outcomes --------------------------------------

std::string baseModel(const store::RunRow& run) {
  // Unlike modelName this adds no mark for shadow runs, so a model's live and shadow runs meet in
  // one row.
  std::string model = run.model.value_or("");
  return model.empty() ? std::string("(no model)") : model;
}

// A model's runs of one mode (live or shadow), as the side-by-side table counts them.
struct ModeFigures {
  std::set<std::string_view> runs;
  // This and first_proposal come from the verdicts and leave out aborted scenarios. The counters
  // below come from the outcome rows, which are not filtered that way.
  std::vector<Point> score;           // diagnosis scores of finished scenarios
  std::vector<Point> first_proposal;  // seconds from the injection to the first proposal
  int64_t proposals = 0;
  int64_t matched = 0;
  size_t self_healed = 0;      // faults the platform healed by itself (recovered at layer 1)
  int64_t after_recovery = 0;  // proposals made after such a fault had recovered
};

// The outcomes' rows by run id.
std::unordered_map<std::string_view, std::vector<const store::ScenarioOutcomes*>> outcomesByRun(
    const CampaignOutcomes& outcomes) {
  // The keys and pointers refer to outcomes.rows, so the outcomes must outlive the map.
  std::unordered_map<std::string_view, std::vector<const store::ScenarioOutcomes*>> by_run;
  for (const store::ScenarioOutcomes& o : outcomes.rows) {
    by_run[o.run_id].push_back(&o);
  }
  return by_run;
}

// No proposals at all show as "-", which differs from 0%, where proposals were made and none
// matched. 3 of 4 gives 75%.
std::string shareText(int64_t part, int64_t whole) {
  if (whole == 0) {
    return "-";
  }
  return fmt::format("{:.0f}% <span class=\"note\">({} of {})</span>",
                     100.0 * static_cast<double>(part) / static_cast<double>(whole), part, whole);
}

// Per model, its live and its shadow runs side by side: how well the AI diagnosed and
// proposed when its proposals were carried out and when they were only scored.
void appendShadowLive(std::string& out, const std::vector<CampaignRun>& runs,
                      const CampaignOutcomes& outcomes) {
  out += "<h2>Shadow and live runs, model by model</h2>";
  // Without a shadow run there is nothing to set beside the live ones, so the table is left out.
  if (std::none_of(runs.begin(), runs.end(), [](const CampaignRun& r) { return r.run.shadow; })) {
    out += "<p class=\"note\">No shadow runs in this campaign.</p>\n";
    return;
  }
  // The table still follows after the error: the diagnosis scores and times come from the verdicts
  // and do not depend on reading the proposals.
  if (outcomes.error) {
    out += "<p class=\"error\">the proposals could not be read: ";
    appendEscaped(out, *outcomes.error);
    out += "</p>";
  }
  auto by_run = outcomesByRun(outcomes);
  std::map<std::string, std::array<ModeFigures, 2>> models;  // [0] live, [1] shadow
  for (const CampaignRun& r : runs) {
    // The first run of a model creates both modes, so a model with live runs only still gets its
    // shadow cells, with 0 runs and "-".
    ModeFigures& m = models[baseModel(r.run)][r.run.shadow ? 1 : 0];
    m.runs.insert(r.run.run_id);
    for (const store::Verdict& v : r.verdicts) {
      if (outcomeOf(r.run, v) == Outcome::kAborted) {
        continue;
      }
      if (v.diagnosis_score) {
        m.score.push_back({*v.diagnosis_score, &r.run, &v});
      }
      if (v.proposal_s) {
        m.first_proposal.push_back({*v.proposal_s, &r.run, &v});
      }
    }
    // A run without outcome rows still counts as a run and adds no proposals.
    if (auto it = by_run.find(r.run.run_id); it != by_run.end()) {
      for (const store::ScenarioOutcomes* o : it->second) {
        m.proposals += o->proposals;
        m.matched += o->proposals_matched;
        // An unknown recovery counts as not recovered. Late proposals are added only for faults
        // that pass this test, so both numbers in the last column speak of the same faults.
        if (o->recovered.value_or(false) && o->layer_actual == 1) {
          m.self_healed++;
          m.after_recovery += o->proposals_after_recovery;
        }
      }
    }
  }
  out +=
      "<p class=\"note\">A shadow run records, scores and lets people approve the AI's "
      "proposals but carries none of them out; its faults are healed by the platform or by "
      "people. Each figure stands beside the same model's live runs.</p>";
  out += "<div class=\"wide\"><table class=\"shadow-live\"><tr><th rowspan=\"2\">model</th>";
  // Each head spans a live and a shadow column, and the five loops over modes below must follow
  // this order.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kHeads = {{
      {"runs", "runs of the model in this mode"},
      {"diagnosis score, median (range)",
       "the AI's root-cause label against the scenario's (1 exact, 0.5 same category, 0 "
       "otherwise), over finished scenarios"},
      {"proposals whose action matched",
       "proposals naming the scenario's expected action, of all proposals made"},
      {"time to first proposal, s, median (range)",
       "seconds from the injection to the scenario's first proposal, over finished scenarios"},
      {"self-healed faults: proposals after recovery",
       "faults the platform healed by itself (recovered, layer 1), and the proposals made "
       "after such a fault had already recovered: an agent that would have acted on a healed "
       "system"},
  }};
  for (const auto& [head, meaning] : kHeads) {
    out += "<th colspan=\"2\" title=\"";
    appendEscaped(out, meaning);
    out += "\">";
    appendEscaped(out, head);
    out += "</th>";
  }
  out += "</tr><tr>";
  for (size_t i = 0; i < kHeads.size(); ++i) {
    out += "<th>live</th><th>shadow</th>";
  }
  out += "</tr>";
  for (const auto& [model, modes] : models) {
    out += "<tr>" + keyCell(model);
    for (const ModeFigures& m : modes) {
      out += fmt::format("<td class=\"num\">{}</td>", m.runs.size());
    }
    for (const ModeFigures& m : modes) {
      out += "<td class=\"num\">" + spreadText(m.score) + "</td>";
    }
    for (const ModeFigures& m : modes) {
      out += "<td class=\"num\">" + shareText(m.matched, m.proposals) + "</td>";
    }
    for (const ModeFigures& m : modes) {
      out += "<td class=\"num\">" + spreadText(m.first_proposal) + "</td>";
    }
    for (const ModeFigures& m : modes) {
      // "-" means that no fault healed by itself, while "0 over 3 self-healed faults" means that
      // three did and no proposal came late.
      out += m.self_healed == 0
                 ? std::string("<td class=\"num\">-</td>")
                 : fmt::format(
                       "<td class=\"num\">{} <span class=\"note\">over {} "
                       "self-healed fault{}</span></td>",
                       m.after_recovery, m.self_healed, m.self_healed == 1 ? "" : "s");
    }
    out += "</tr>";
  }
  out += "</table></div>\n";
}

// What happened to every proposal, model by model (shadow runs apart) and over all runs.
void appendCampaignOutcomes(std::string& out, const std::vector<CampaignRun>& runs,
                            const CampaignOutcomes& outcomes) {
  auto by_run = outcomesByRun(outcomes);
  std::map<std::string, OutcomeGroup> by_model;
  OutcomeGroup all;
  all.label = "all runs";
  for (const CampaignRun& r : runs) {
    // The group is created before the outcomes are looked up, so a model without any outcome rows
    // is still handed on, with nothing added to it.
    OutcomeGroup& g = by_model[modelName(r.run)];
    g.label = modelName(r.run);
    if (auto it = by_run.find(r.run.run_id); it != by_run.end()) {
      for (const store::ScenarioOutcomes* o : it->second) {
        g.add(*o);
        all.add(*o);
      }
    }
  }
  std::vector<OutcomeGroup> groups;
  groups.reserve(by_model.size() + 1);
  for (auto& [name, g] : by_model) {
    // by_model is not read again, so its groups can be moved out. They come in the order of the
    // models' names.
    groups.push_back(std::move(g));
  }
  // With a single model the total would only repeat that model's row.
  if (groups.size() > 1) {
    groups.push_back(std::move(all));
  }
  appendProposalOutcomes(out, groups, outcomes.error, "model");
}

// Runs named per set of objectives before the rest are counted.
constexpr size_t kRunsNamedPerSet = 10;

// The objectives the runs were judged by: one line when every run was judged by the same set;
// otherwise a warning, with each set and the runs it judged.
void appendObjectives(std::string& out, const std::vector<CampaignRun>& runs) {
  // A list searched in turn, because a map would sort the sets by their text and lose the order of
  // the runs.
  std::vector<std::pair<std::string, std::vector<std::string_view>>> sets;  // first seen first
  for (const CampaignRun& r : runs) {
    std::string text = objectivesText(r.run.objectives);
    auto it = std::ranges::find(sets, text, &decltype(sets)::value_type::first);
    if (it == sets.end()) {
      // Growing the vector can invalidate the iterator, so it is taken again from the end. text is
      // moved only here, where it was not found and is not needed again.
      sets.emplace_back(std::move(text), std::vector<std::string_view>{});
      it = std::prev(sets.end());
    }
    it->second.push_back(r.run.run_id);
  }
  // The caller has already returned for a campaign without runs, so there is at least one set, and
  // anything other than one means that the runs differ.
  if (sets.size() == 1) {
    out += "<p class=\"note objectives\">Every run was judged by the same objectives: ";
    appendEscaped(out, sets[0].first);
    out += ".</p>";
    return;
  }
  out += fmt::format(
      "<div class=\"left-out objectives\"><p>The runs of this campaign were judged by {} "
      "different sets of objectives, so their verdicts were not reached alike and do not "
      "compare across sets:</p><ul>",
      sets.size());
  for (const auto& [text, ids] : sets) {
    out += "<li>";
    appendEscaped(out, text);
    out += fmt::format(" &mdash; {} run{}: ", ids.size(), ids.size() == 1 ? "" : "s");
    // Keeps the warning short for a large campaign: of 13 runs it names 10 and adds "and 3 more".
    for (size_t i = 0; i < ids.size() && i < kRunsNamedPerSet; ++i) {
      out += i == 0 ? "" : ", ";
      appendEscaped(out, ids[i]);
    }
    if (ids.size() > kRunsNamedPerSet) {
      out += fmt::format(" and {} more", ids.size() - kRunsNamedPerSet);
    }
    out += "</li>";
  }
  out += "</ul></div>";
}

}  // namespace

// The order of the tests matters. A note ending in " aborted;" wins even over a recovery. A
// scenario that recovered counts as recovered even if its run was aborted later. Only one that did
// not recover takes the run's status into account, so that a run cut short is not held against it.
Outcome outcomeOf(const store::RunRow& run, const store::Verdict& v) {
  if (std::string_view(v.notes).ends_with(" aborted;")) {
    return Outcome::kAborted;
  }
  if (v.recovered) {
    return Outcome::kRecovered;
  }
  return run.status == "aborted" ? Outcome::kAborted : Outcome::kNotRecovered;
}

// For callers that have only the runs: nothing is reported as left out, and the expected layers
// and outcomes take the defaults of the full overload.
std::string renderCampaignReport(const std::string& campaign,
                                 const std::vector<CampaignRun>& runs) {
  return renderCampaignReport(campaign, runs, 0);
}

std::string renderCampaignReport(const std::string& campaign, const CampaignRuns& data) {
  return renderCampaignReport(campaign, data.runs, data.left_out, data.expected_layers,
                              data.outcomes);
}

std::string renderCampaignReport(const std::string& campaign, const std::vector<CampaignRun>& runs,
                                 int64_t left_out, const ExpectedLayers& expected,
                                 const CampaignOutcomes& outcomes) {
  std::string out;
  appendPageStart(out, "Campaign " + campaign);
  out += kStyle;
  out += "<h1>Campaign ";
  appendEscaped(out, campaign);
  out += "</h1>";
  // Relative to the page's own address, so the campaign's name needs no escaping here.
  out +=
      "<p class=\"exports\">Every verdict of these runs: <a href=\"verdicts.csv\">CSV</a>, "
      "<a href=\"verdicts.jsonl\">JSON lines</a></p>";
  // The count comes from the caller; nothing is cut here, and every run passed in is shown.
  if (left_out > 0) {
    out += fmt::format(
        "<p class=\"left-out\">This page shows the newest {} runs of the campaign; the {} "
        "older runs are left out.</p>",
        runs.size(), left_out);
  }
  // The page must still be closed before this early return.
  if (runs.empty()) {
    out += "<p class=\"note\">No runs in this campaign.</p>";
    appendPageEnd(out);
    return out;
  }
  // Sorted by scenario and then model, the order in which the tables and plots list the groups.
  // Map entries stay at their addresses, so the pointers taken to them below remain valid.
  std::map<std::pair<std::string, std::string>, Group> by_scenario_model;
  std::map<std::string, Group> by_model;
  // Sized at once, one group per run at the same index, so its elements do not move either.
  std::vector<Group> by_run(runs.size());
  std::set<std::string_view> scenarios;
  for (size_t i = 0; i < runs.size(); ++i) {
    const CampaignRun& r = runs[i];
    std::string model = modelName(r.run);
    Group& m = by_model[model];
    // Inserted here as well as in add, so that a run without any verdict still counts among its
    // model's runs.
    m.runs.insert(r.run.run_id);
    for (const store::Verdict& v : r.verdicts) {
      auto layer = expectedOf(expected, v.scenario_id);
      // Each verdict goes into three groups with the same expected layer. v must be the element in
      // the caller's vector and not a copy, because the groups keep its address.
      by_scenario_model[{v.scenario_id, model}].add(r, v, layer);
      m.add(r, v, layer);
      by_run[i].add(r, v, layer);
      scenarios.insert(v.scenario_id);
    }
  }
  auto count = [](size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  // A model's shadow runs count as a model of their own here, as they do in by_model.
  out += fmt::format(
      "<p class=\"note\">{}, {}, {}. Hover a column head for what it measures, a dot for its "
      "run.</p>",
      count(runs.size(), "run", "runs"), count(by_model.size(), "model", "models"),
      count(scenarios.size(), "scenario", "scenarios"));
  appendObjectives(out, runs);

  out += "<h2>What the figures measure</h2>";
  appendLegend(out);

  out += "<h2>By scenario and model</h2>";
  std::vector<TableRow> rows;
  rows.reserve(by_scenario_model.size());
  for (const auto& [key, g] : by_scenario_model) {
    auto layer = expectedOf(expected, key.first);
    // Built as markup: keyCell escapes the names, and the layer is a number or a dash.
    rows.push_back({{keyCell(key.first), keyCell(key.second),
                     "<td class=\"num\">" + (layer ? std::to_string(*layer) : "-") + "</td>"},
                    &g});
  }
  appendGroupTable(out, {"scenario", "model", "expected layer"}, true, rows);

  out += "<h2>Models compared, scenario by scenario</h2>";
  appendComparison(out, by_scenario_model);

  out += "<h2>Every value, by scenario and model</h2>";
  out += "<div class=\"plots\">";
  std::vector<PlotRow> plot_rows;
  int plot_id = 0;
  for (size_t f = 0; f < kFigureCount; ++f) {
    // The list is refilled for each figure with the same groups in the same order, so a row keeps
    // its place from plot to plot.
    plot_rows.clear();
    for (const auto& [key, g] : by_scenario_model) {
      plot_rows.push_back({key.first + " · " + key.second, &g.values[f]});
    }
    out += "<h3>";
    appendEscaped(out, kFigures[f].title);
    out += "</h3>";
    // Each plot takes the next number, which keeps the clip path ids distinct within the page.
    appendDotPlot(out, kFigures[f], plot_rows, plot_id++);
  }
  out += "</div>";

  out += "<h2>By model, all scenarios together: medians across different faults</h2>";
  out +=
      "<p class=\"note\">Each model's figures over all its scenarios at once: the medians and "
      "ranges mix different faults, which take very different times to detect and recover "
      "from, so they compare models only where the models ran the same scenarios as often. The "
      "tables by scenario above compare like with like.</p>";
  // The rows are reused for each table; the earlier ones are already written to out, so dropping
  // them is harmless.
  rows.clear();
  for (const auto& [name, g] : by_model) {
    rows.push_back({{keyCell(name)}, &g});
  }
  appendGroupTable(out, {"model"}, true, rows);

  // Without loaded outcomes both sections are left out. A failed read is a different case, handed
  // over in outcomes.error and told within the sections.
  if (outcomes.loaded) {
    appendShadowLive(out, runs, outcomes);
    appendCampaignOutcomes(out, runs, outcomes);
  }

  out += "<h2>By run</h2>";
  rows.clear();
  for (size_t i = 0; i < runs.size(); ++i) {
    const store::RunRow& run = runs[i].run;
    // The run id is escaped inside the link's quoted address as well as in its text. by_run has
    // the same index as runs, so each row meets its own group; a run without verdicts shows zeros
    // and dashes.
    rows.push_back(
        {{"<td class=\"key run\"><a href=\"" + escape("/runs/" + run.run_id + "/report") + "\">" +
              escape(run.run_id) + "</a></td>",
          keyCell(modelName(run)), keyCell(run.status)},
         &by_run[i]});
  }
  appendGroupTable(out, {"run", "model", "status"}, false, rows);
  appendPageEnd(out);
  return out;
}

}  // namespace report
