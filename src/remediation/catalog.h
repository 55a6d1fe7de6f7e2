// The action catalogue: the fixed list of remediation actions the harness knows, who owns
// each recovery, and whether the harness carries the action out or only records it.
#pragma once

#include "core/json.h"

#include <span>
#include <string_view>

namespace remediation {

struct CatalogEntry {
  std::string_view action_id;    // "action_id": unique, matched exactly
  std::string_view slo_impact;   // "slo_impact": "small", "large" or "-"
  bool reversible;               // "reversible"
  std::string_view layer;        // "layer": "1", "2", "3" or "1/2"
  bool exec;                     // "harness_executes": carried out by the harness, else recorded
  std::string_view description;  // "description"
};

// The 19 rows, in their fixed order.
std::span<const CatalogEntry> catalog();

// The first row whose action id equals id byte for byte, or null.
const CatalogEntry* catalogEntry(std::string_view id);

// The row as a JSON object with its six keys in field order.
core::Json toJSON(const CatalogEntry& e);

}  // namespace remediation
