// Runs a function when the scope it was made in ends, however it ends (a return, a break or an
// exception):
//
//   ++running_;
//   core::ScopeExit done([this] { --running_; });
#pragma once

#include <utility>

namespace core {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace core
