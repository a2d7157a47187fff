// A small subset of JSON Schema, used to check a reviewer model's report before it is accepted.
//
// Understood keywords: "type" (a name or a list of names: null, boolean, number, integer, string,
// array, object), "const", "enum", "minItems", "items", "required", "properties",
// "additionalProperties" (only false), "minimum", "maximum" and "minLength" (in characters).
// Every other keyword, and an understood keyword whose value has the wrong kind, is ignored;
// only a "type" of the wrong kind is itself a problem ("expected type []").
//
// Problems are sentences that start with the JSON path of the place: "$" is the value checked,
// "$.name" a member, "$[2]" an element, as in "$.findings[2]: expected type [\"object\"]".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace noxel_core::schema {

// Every problem of `value` against `schema`, in walk order (depth first, members in key order,
// elements in index order); empty when the value satisfies the schema.
std::vector<std::string> validate(const json::Value& schema, const json::Value& value);

// One step of the walk: appends the problems of `value` at `path` to `problems`.
void check(const json::Value& schema, const json::Value& value, std::string_view path,
           std::vector<std::string>& problems);

}  // namespace noxel_core::schema
