// Counters, gauges and the Prometheus text exposition of a registry.
#pragma once

#include "core/error.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Content type of the text exposition.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& name() const = 0;
  // Appends the HELP, TYPE and sample lines of this metric.
  virtual void expose(std::string& out) const = 0;
};

namespace detail {

// The samples of a family told apart by the values of fixed label names. Thread-safe.
class LabeledSamples {
 public:
  explicit LabeledSamples(std::vector<std::string> labels);
  // Applies f to the value of these label values (one per label name, in order), made 0 when
  // new; false when the number of values is wrong.
  template <class F>
  bool update(const std::vector<std::string>& values, F f) {
    if (values.size() != labels_.size()) {
      return false;
    }
    std::vector<std::string> k = key(values);
    std::lock_guard lock(mu_);
    f(values_[std::move(k)]);
    return true;
  }
  double value(const std::vector<std::string>& values) const;
  // The HELP, TYPE and sample lines; nothing when there is no sample.
  void expose(std::string& out, const std::string& name, const std::string& help,
              const char* type) const;
  size_t labelCount() const { return labels_.size(); }

 private:
  std::vector<std::string> key(const std::vector<std::string>& values) const;

  std::vector<std::string> labels_;
  std::vector<size_t> order_;  // indexes of labels_ in name order
  mutable std::mutex mu_;
  // Keyed by the label values in name order, so samples print sorted.
  std::map<std::vector<std::string>, double> values_;  // guarded by mu_
};

}  // namespace detail

// A family of counters told apart by the values of fixed label names. Thread-safe.
class CounterFamily : public Collector {
 public:
  CounterFamily(std::string name, std::string help, std::vector<std::string> labels);
  // Adds 1 to the counter of these label values (one per label name, in order).
  void inc(const std::vector<std::string>& values);
  void add(const std::vector<std::string>& values, double delta);
  double value(const std::vector<std::string>& values) const;
  const std::string& name() const override { return name_; }
  void expose(std::string& out) const override;

 private:
  std::string name_, help_;
  detail::LabeledSamples samples_;
};

// A family of gauges told apart by the values of fixed label names; a family without samples
// is left out of the exposition. Thread-safe.
class GaugeFamily : public Collector {
 public:
  GaugeFamily(std::string name, std::string help, std::vector<std::string> labels);
  // Sets the gauge of these label values (one per label name, in order).
  void set(const std::vector<std::string>& values, double v);
  double value(const std::vector<std::string>& values) const;
  const std::string& name() const override { return name_; }
  void expose(std::string& out) const override;

 private:
  std::string name_, help_;
  detail::LabeledSamples samples_;
};

// A gauge without labels. Thread-safe.
class Gauge : public Collector {
 public:
  Gauge(std::string name, std::string help);
  void set(double v);
  void add(double delta);
  double value() const;
  const std::string& name() const override { return name_; }
  void expose(std::string& out) const override;

 private:
  std::string name_, help_;
  std::atomic<double> value_{0};
};

// A sample value as Prometheus clients write it: "0", "1.5", "1e+06", "+Inf", "NaN".
std::string formatValue(double v);

// Appends a label value of the text exposition: backslash, double quote and line break
// escaped.
void appendLabelValue(std::string& out, std::string_view s);

class Registry {
 public:
  // Fails (kConflict) when a metric of the same name is already registered, and
  // (kInvalidArgument) for a name Prometheus does not accept.
  [[nodiscard]] core::Status add(std::shared_ptr<Collector> c);
  // The text exposition of every registered metric, ordered by name.
  std::string expose() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Collector>> metrics_;  // guarded by mu_
};

}  // namespace metrics
