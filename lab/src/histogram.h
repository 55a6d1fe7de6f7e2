// A latency histogram with one label, in the Prometheus text exposition, for the lab's demo
// application (the service itself has no histograms).
#pragma once

#include "metrics/registry.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lab {

class Histogram : public metrics::Collector {
 public:
  Histogram(std::string name, std::string help, std::string label, std::vector<double> bounds);
  void observe(const std::string& label_value, double v);
  const std::string& name() const override { return name_; }
  void expose(std::string& out) const override;

 private:
  struct Series {
    std::vector<uint64_t> counts;  // per bucket, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  std::string name_, help_, label_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::string, Series> series_;  // guarded by mu_
};

}  // namespace lab
