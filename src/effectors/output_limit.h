// The part of a remote command's or a query's output that the service keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace effectors {

// Longest step output kept in a result object; longer output is cut and marked.
inline constexpr size_t kMaxStepOutput = 2000;

// Keeps the first kMaxStepOutput bytes of a stream of output and drops the rest as it
// arrives, so that a command printing gigabytes costs no more memory than one printing a
// page. text() is what core::truncate(whole output, kMaxStepOutput) would give.
class OutputPrefix {
 public:
  void append(std::string_view s) {
    const size_t room = kMaxStepOutput - kept_.size();
    if (s.size() > room) {
      cut_ = true;
      s = s.substr(0, room);
    }
    kept_.append(s);
  }

  // The kept bytes, followed by "...(truncated)" when more arrived.
  std::string text() const { return cut_ ? kept_ + "...(truncated)" : kept_; }

 private:
  std::string kept_;
  bool cut_ = false;
};

}  // namespace effectors
