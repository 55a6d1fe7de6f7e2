/*
 * Keeps metric values in memory and renders them as Prometheus text. The counter and gauge
 * families pass updates, reads and output to a LabeledSamples, which puts the label values in
 * label-name order and keeps one number per combination under its mutex; the gauge without labels
 * is a single atomic. The registry maps names to shared collectors and has them append their lines
 * to one string in name order. Exposition copies under a lock and formats after releasing it.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <numeric>

namespace metrics {
namespace {

bool validMetricName(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A digit is accepted from the second character on: "a9" passes, "9a" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) {
      return false;
    }
  }
  return true;
}

[[maybe_unused]] bool validLabelName(std::string_view s) {  // for asserts
  // Stricter than for metrics: a colon is allowed in metric names only, and Prometheus reserves a
  // leading "__" for internal labels.
  return validMetricName(s) && s.find(':') == std::string_view::npos && !s.starts_with("__");
}

// HELP text: backslash and line break escaped.
void appendHelp(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void appendHeader(std::string& out, const std::string& name, const std::string& help,
                  std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  appendHelp(out, help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Sample values the way Prometheus client libraries print them: the shortest text that reads
// back the same, exponent form outside [1e-4, 1e6) ("1e+06"), whole numbers without a
// fraction, and +Inf, -Inf and NaN.
std::string formatValue(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  if (v == 0) {
    return std::signbit(v) ? "-0" : "0";
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  int exp = 0;
  // The exponent decides the form. from_chars takes a minus sign but no plus, so a "+" is skipped
  // first: "1e+06" gives 6, "1e-05" gives -5.
  std::string_view exp_text = s.substr(s.find('e') + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp >= 6) {
    return std::string(s);
  }
  // This overwrites the buffer that s points into, so s must not be used from here on. With an
  // exponent of -4 to 5 the shortest digits fit easily.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

namespace detail {

LabeledSamples::LabeledSamples(std::vector<std::string> labels) : labels_(std::move(labels)) {
  for ([[maybe_unused]] const auto& l : labels_) {
    assert(validLabelName(l));
  }
  // Samples are printed with their labels sorted by name, as Prometheus clients do.
  order_.resize(labels_.size());
  // Sorts indexes and leaves labels_ in the caller's order: labels {"method", "code"} give order_
  // {1, 0}.
  std::iota(order_.begin(), order_.end(), size_t{0});
  std::sort(order_.begin(), order_.end(),
            [&](size_t a, size_t b) { return labels_[a] < labels_[b]; });
}

// Turns values from the caller's order into name order: with order_ {1, 0}, {"GET", "200"} becomes
// {"200", "GET"}. The size is not checked here, so callers must compare it with labels_ first.
std::vector<std::string> LabeledSamples::key(const std::vector<std::string>& values) const {
  std::vector<std::string> k;
  k.reserve(order_.size());
  for (size_t i : order_) {
    k.push_back(values[i]);
  }
  return k;
}

double LabeledSamples::value(const std::vector<std::string>& values) const {
  if (values.size() != labels_.size()) {
    // A wrong number of values reads as 0, just like a combination never updated; reading creates
    // no sample.
    return 0;
  }
  const std::vector<std::string> k = key(values);
  std::lock_guard lock(mu_);
  auto it = values_.find(k);
  return it == values_.end() ? 0 : it->second;
}

void LabeledSamples::expose(std::string& out, const std::string& name, const std::string& help,
                            const char* type) const {
  // Updates wait only while the map is copied, not while the text is built.
  std::map<std::vector<std::string>, double> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = values_;
  }
  // A family without samples is left out entirely, as Prometheus clients do.
  if (snapshot.empty()) {
    return;
  }
  appendHeader(out, name, help, type);
  for (const auto& [k, v] : snapshot) {
    out += name;
    if (!k.empty()) {
      out += '{';
      for (size_t j = 0; j < k.size(); ++j) {
        if (j > 0) {
          out += ',';
        }
        // k is in name order, so its j-th value belongs to labels_[order_[j]], not to labels_[j].
        out += labels_[order_[j]];
        out += "=\"";
        appendLabelValue(out, k[j]);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += formatValue(v);
    out += '\n';
  }
}

}  // namespace detail

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), samples_(std::move(labels)) {}

void CounterFamily::inc(const std::vector<std::string>& values) { add(values, 1); }

void CounterFamily::add(const std::vector<std::string>& values, double delta) {
  assert(values.size() == samples_.labelCount());
  assert(delta >= 0);
  // Written as a negation so that NaN is dropped too; it compares false with everything and would
  // spoil the sum for good.
  if (!(delta >= 0)) {
    return;  // a counter never goes down
  }
  // The lambda runs under the mutex of the samples, so concurrent additions are not lost.
  samples_.update(values, [delta](double& v) { v += delta; });
}

double CounterFamily::value(const std::vector<std::string>& values) const {
  return samples_.value(values);
}

void CounterFamily::expose(std::string& out) const {
  samples_.expose(out, name_, help_, "counter");
}

GaugeFamily::GaugeFamily(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), samples_(std::move(labels)) {}

void GaugeFamily::set(const std::vector<std::string>& values, double v) {
  assert(values.size() == samples_.labelCount());
  samples_.update(values, [v](double& cur) { cur = v; });
}

double GaugeFamily::value(const std::vector<std::string>& values) const {
  return samples_.value(values);
}

void GaugeFamily::expose(std::string& out) const { samples_.expose(out, name_, help_, "gauge"); }

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

void Gauge::set(double v) { value_.store(v); }

void Gauge::add(double delta) { value_.fetch_add(delta); }

double Gauge::value() const { return value_.load(); }

void Gauge::expose(std::string& out) const {
  // Unlike a family, this gauge is printed even if it was never set, with the value 0.
  appendHeader(out, name_, help_, "gauge");
  out += name_;
  out += ' ';
  out += formatValue(value_.load());
  out += '\n';
}

core::Status Registry::add(std::shared_ptr<Collector> c) {
  // The null test comes first, since both the name check and the message read c's name.
  if (!c || !validMetricName(c->name())) {
    return core::fail(
        core::ErrorKind::kInvalidArgument,
        "invalid metric name " + (c ? "\"" + c->name() + "\"" : std::string("(none)")));
  }
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so on a conflict the first collector stays registered.
  auto [it, inserted] = metrics_.emplace(c->name(), c);
  if (!inserted) {
    return core::fail(core::ErrorKind::kConflict,
                      "duplicate metrics collector registration attempted: \"" + c->name() + "\"");
  }
  return {};
}

std::string Registry::expose() const {
  // The shared pointers keep the collectors alive once the lock is released, and a slow exposition
  // does not hold up add().
  std::vector<std::shared_ptr<Collector>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, c] : metrics_) {
      all.push_back(c);
    }
  }
  std::string out;
  for (const auto& c : all) {
    c->expose(out);
  }
  return out;
}

}  // namespace metrics
