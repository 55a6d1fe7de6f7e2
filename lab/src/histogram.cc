/*
 * Counts observations per label value and renders them as exposition text. observe puts a value in
 * at most one bucket and expose adds the buckets up; both hold mu_, so a series' buckets, sum and
 * count agree.
 */
#include "histogram.h"

#include <algorithm>

namespace lab {

Histogram::Histogram(std::string name, std::string help, std::string label,
                     std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_(std::move(label)),
      bounds_(std::move(bounds)) {}

void Histogram::observe(const std::string& label_value, double v) {
  std::lock_guard lock(mu_);
  Series& s = series_[label_value];
  if (s.counts.empty()) {
    s.counts.assign(bounds_.size(), 0);
  }
  // Needs ascending bounds. A value equal to a bound falls in that bucket, as le requires: with
  // bounds 0.1 and 0.25, 0.1 goes to the first and 0.2 to the second. A value over the last bound
  // enters just count and sum.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  if (it != bounds_.end()) {
    s.counts[static_cast<size_t>(it - bounds_.begin())]++;
  }
  s.count++;
  s.sum += v;
}

void Histogram::expose(std::string& out) const {
  out += "# HELP " + name_ + " " + help_ + "\n# TYPE " + name_ + " histogram\n";
  std::lock_guard lock(mu_);
  for (const auto& [value, s] : series_) {
    const std::string lbl = label_ + "=\"" + value + "\"";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
      // Buckets of 3 and 2 with a count of 6 print 3, 5, then 6 for +Inf.
      cumulative += s.counts[i];
      out += name_ + "_bucket{" + lbl + ",le=\"" + metrics::formatValue(bounds_[i]) + "\"} " +
             std::to_string(cumulative) + "\n";
    }
    out += name_ + "_bucket{" + lbl + ",le=\"+Inf\"} " + std::to_string(s.count) + "\n";
    out += name_ + "_sum{" + lbl + "} " + metrics::formatValue(s.sum) + "\n";
    out += name_ + "_count{" + lbl + "} " + std::to_string(s.count) + "\n";
  }
}

}  // namespace lab
