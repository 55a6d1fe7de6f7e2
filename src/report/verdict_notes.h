// The notes the judge leaves on a verdict, made readable for the run page's verdict table.
#pragma once

#include "core/time.h"

#include <optional>
#include <string>
#include <string_view>

namespace report {

// The verdict's notes as a line to read: when the last check was made and whether the service
// had recovered, which objectives failed with their last values, which alerts fired, which
// series had no data or could not be queried, and the rest of the text as it is. Notes that
// do not start with the judge's record of its last check are returned unchanged. The time of
// the check reads "HH:MM:SS UTC" when it falls on the UTC day of day, else with its date.
std::string readableNotes(std::string_view notes, std::optional<core::Time> day = std::nullopt);

}  // namespace report
