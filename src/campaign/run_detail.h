// The body of GET /runs/{id}: one run with its injections, events and verdicts.
#pragma once

#include "core/error.h"
#include "store/store.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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

// Hands one piece of an answer on; blocks until it is taken (e.g. handed to the socket).
// The same type as http::BodyWriter.
using ChunkWriter = std::function<core::Status(std::string_view chunk)>;
// Reads a run's events in order, handing each to the sink as it arrives; an error of the
// sink stops the reading and is returned (see store::Store::StreamEvents).
using EventSource = std::function<core::Status(const store::EventSink& sink)>;

// About how many bytes writeRunDetail hands to write at a time.
inline constexpr size_t kRunDetailChunk = size_t{64} * 1024;

// The bytes of runDetailJSON written in pieces of about chunk bytes while the events are
// read, so that memory stays bounded whatever the number of events. When reading the events
// fails before any piece holding one went out, the list is written as null, as
// runDetailJSON writes a failed list; after that the answer cannot be mended and the error
// is returned (the caller then ends the answer unfinished). An error of write is returned
// at once.
core::Status writeRunDetail(const store::RunRow& run,
                            const store::List<store::InjectionRow>& injections,
                            const EventSource& events, const store::List<store::Verdict>& verdicts,
                            const ChunkWriter& write, size_t chunk = kRunDetailChunk);

}  // namespace campaign
