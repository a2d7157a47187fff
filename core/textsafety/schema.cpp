#include "textsafety/schema.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace noxel_core::schema {
namespace {

bool type_matches(std::string_view name, const json::Value& v) {
  if (name == "null") return v.is_null();
  if (name == "boolean") return v.is_boolean();
  if (name == "number") return v.is_number();
  if (name == "integer") return v.is_number_integer();
  if (name == "string") return v.is_string();
  if (name == "array") return v.is_array();
  if (name == "object") return v.is_object();
  return false;
}

// A keyword's value when it is a non-negative integer.
std::optional<std::uint64_t> count_of(const json::Value& schema, const char* key) {
  auto it = schema.find(key);
  if (it == schema.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number_of(const json::Value& schema, const char* key) {
  auto it = schema.find(key);
  if (it == schema.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

void check(const json::Value& schema, const json::Value& value, std::string_view path,
           std::vector<std::string>& problems) {
  if (!schema.is_object()) return;

  if (auto it = schema.find("type"); it != schema.end()) {
    std::vector<std::string> allowed;
    if (it->is_string()) {
      allowed.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& name : *it)
        if (name.is_string()) allowed.push_back(name.get<std::string>());
    }
    bool matches = false;
    for (const auto& name : allowed) matches = matches || type_matches(name, value);
    if (!matches) {
      std::string list = "[";
      for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i) list += ", ";
        list += text::debug_quote(allowed[i]);
      }
      list += "]";
      problems.push_back(fmt::format("{}: expected type {}", path, list));
      return;
    }
  }

  if (auto it = schema.find("const"); it != schema.end() && *it != value)
    problems.push_back(fmt::format("{}: must equal the constant", path));

  if (auto it = schema.find("enum"); it != schema.end() && it->is_array()) {
    bool found = false;
    for (const auto& allowed : *it) found = found || allowed == value;
    if (!found) problems.push_back(fmt::format("{}: not one of the allowed values", path));
  }

  if (value.is_array()) {
    if (auto min = count_of(schema, "minItems"); min && value.size() < *min)
      problems.push_back(fmt::format("{}: fewer than minItems", path));
    if (auto it = schema.find("items"); it != schema.end())
      for (std::size_t i = 0; i < value.size(); ++i) check(*it, value[i], fmt::format("{}[{}]", path, i), problems);
  } else if (value.is_object()) {
    const json::Value* properties = nullptr;
    if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) properties = &*it;
    if (auto it = schema.find("required"); it != schema.end() && it->is_array())
      for (const auto& name : *it)
        if (name.is_string() && !value.contains(name.get<std::string>()))
          problems.push_back(fmt::format("{}: {} is required", path, name.get<std::string>()));
    auto extra = schema.find("additionalProperties");
    const bool closed = extra != schema.end() && extra->is_boolean() && !extra->get<bool>();
    for (auto member = value.begin(); member != value.end(); ++member) {
      auto sub = properties ? properties->find(member.key()) : schema.end();
      if (properties && sub != properties->end())
        check(*sub, member.value(), fmt::format("{}.{}", path, member.key()), problems);
      else if (closed)
        problems.push_back(fmt::format("{}: additional property {}", path, member.key()));
    }
  } else if (value.is_number()) {
    const double v = value.get<double>();
    if (auto min = number_of(schema, "minimum"); min && *min > v) problems.push_back(fmt::format("{}: below minimum", path));
    if (auto max = number_of(schema, "maximum"); max && *max < v) problems.push_back(fmt::format("{}: above maximum", path));
  } else if (value.is_string()) {
    if (auto min = count_of(schema, "minLength"); min && text::scalar_count(value.get_ref<const std::string&>()) < *min)
      problems.push_back(fmt::format("{}: shorter than minLength", path));
  }
}

std::vector<std::string> validate(const json::Value& schema, const json::Value& value) {
  std::vector<std::string> problems;
  check(schema, value, "$", problems);
  return problems;
}

}  // namespace noxel_core::schema
