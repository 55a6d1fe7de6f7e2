#include "shell/app.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Most malloc arenas the process uses unless the environment says otherwise.
constexpr int kMaxArenas = 8;

// glibc gives each new thread a malloc arena of its own until there are eight per CPU, and an
// arena keeps what its threads freed for their later allocations. The pools hold a few hundred
// threads at their peak (a burst of escalations falling due fills both), so with the default
// each burst spreads the same work over more arenas and the private memory climbs with them.
// No more threads allocate at once than there are CPUs: one arena per CPU, at most
// kMaxArenas, serves them as well. MALLOC_ARENA_MAX, or arena_max in GLIBC_TUNABLES, in the
// environment is left to rule.
void boundMallocArenas() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr)) {
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  mallopt(M_ARENA_MAX, std::clamp(cpus, 2, kMaxArenas));
}

}  // namespace

int main() {
  // Before any thread starts.
  boundMallocArenas();
  shell::runService();
}
