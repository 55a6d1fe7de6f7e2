// The body of GET /runs/{id}: one run with its injections, events and verdicts.
#pragma once

#include "store/store.h"

#include <string>

namespace campaign {

// The generic object {"events", "injections", "run", "verdicts"} (keys in byte order), in the
// indented form every answer is written in, with a final line break. A list that failed or
// holds no rows is null. Byte for byte what the JSON writer makes of
// {"events": [toJSON(event)...], ...}, but the events, which can number tens of thousands,
// are written row by row instead of through an intermediate JSON tree.
std::string runDetailJSON(const store::RunRow& run,
                          const store::List<store::InjectionRow>& injections,
                          const store::List<store::EventRow>& events,
                          const store::List<store::Verdict>& verdicts);

}  // namespace campaign
