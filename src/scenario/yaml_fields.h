// Typed reading of YAML nodes into record fields, with the decoder's error texts
// ("yaml: line 4: field expected_layer: cannot unmarshal !!str `two` into int64").
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace scenario::yaml {

// The core-schema tag a node resolves to: "!!null", "!!bool", "!!int", "!!float", "!!str",
// "!!map" or "!!seq". Quoted and block scalars are always "!!str".
std::string resolvedTag(const YAML::Node& n);

// A scalar's text; null leaves out untouched. Mappings and sequences are an error.
[[nodiscard]] core::Status readString(const YAML::Node& n, std::string_view field,
                                      std::string& out);
// An integer scalar within the range of the field's type; null leaves out untouched.
// Anything else ("two", 1.5, true, "5" in quotes) is an error.
[[nodiscard]] core::Status readInt64(const YAML::Node& n, std::string_view field, int64_t& out);
[[nodiscard]] core::Status readInt32(const YAML::Node& n, std::string_view field, int32_t& out);

// A free-form mapping as a JSON object with its keys sorted; null gives an empty object.
// Integers become JSON integers, floats numbers, booleans and nulls themselves, every other
// scalar a string; nested mappings and sequences are converted alike.
[[nodiscard]] core::Status readMapping(const YAML::Node& n, std::string_view field,
                                       core::Json& out);
// readMapping for text from outside: the conversion stops with ctx's error once ctx ends.
[[nodiscard]] core::Status readMapping(const core::Context& ctx, const YAML::Node& n,
                                       std::string_view field, core::Json& out);

// Fails on the first anchor or alias in the first document of text ("yaml: line 3: anchors
// and aliases are not allowed"). An alias shares its node instead of copying it, so a few
// hundred bytes of nested aliases expand into billions of nodes once converted; text that
// may carry them is checked with this before it is converted. Malformed YAML throws
// YAML::Exception, like YAML::Load.
[[nodiscard]] core::Status refuseAliases(const std::string& text);

// The error for a node that cannot be decoded into `want` ("!!seq", "int64", ...).
core::Error typeError(const YAML::Node& n, std::string_view field, std::string_view want);

// Fails when a mapping holds the same scalar key twice, which would make it ambiguous.
[[nodiscard]] core::Status checkUniqueKeys(const YAML::Node& map);

// The 1-based line of a node, as error texts show it.
int lineOf(const YAML::Node& n);

}  // namespace scenario::yaml
