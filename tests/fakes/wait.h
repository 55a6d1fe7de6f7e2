// Waiting in tests for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <thread>

namespace fakes {

// Polls cond until it holds or `limit` of real time has passed; whether it held. The limit
// only bounds a failing test, so it is generous: a loaded machine or a sanitizer build must
// never reach it while the condition is on its way.
template <class F>
bool waitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace fakes
