/*
 * Reads, judges and edits the settings of the API routes. parse reads each entry through an Entry
 * that adds to one shared list of problems, and gives a Config only when that list stays empty.
 * dollar_route and token_route both fill the same RouteConfig, so later code handles one shape
 * whether the amounts are money or tokens. states and states_json join a Config with the keyring's
 * answers through judge. The with_ and without_ functions work on the file's text instead: they
 * change one entry and return new text, which they neither save nor pass through parse.
 */
#include "providers/apiconfig.hpp"

#include <cmath>

#include <fmt/format.h>

#include "providers/custom_ai.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace noxel_core::apiconfig {

namespace {

// ---- Sentences ----
constexpr std::string_view kNotKeyed = "the file must be an object keyed by route, such as R10";
constexpr std::string_view kNotRoute = "{}: not an API route. Use R3, R5, R8, R9, R10, R11, R12, or R13";
constexpr std::string_view kNotObject = "{}: must be an object";
constexpr std::string_view kOwnTokensOnly = "{}: your own AI service counts tokens only; dollar prices are not used";
constexpr std::string_view kUnknownSetting = "{}: unknown setting {}";
constexpr std::string_view kMissing = "{}: {} is missing";
constexpr std::string_view kNegative = "{}: {} must be a number of zero or more";
constexpr std::string_view kPrices = "{}: both token prices must be above zero";
constexpr std::string_view kInputAtLeastOne = "{}: max_input_tokens must be at least 1";
constexpr std::string_view kOutputRange = "{}: max_output_tokens must be between 1 and {}";
constexpr std::string_view kAllowanceTokens =
    "{}: allowance_tokens must be at least max_input_tokens plus max_output_tokens, so one request can fit";
constexpr std::string_view kRequestUsd =
    "{}: max_request_usd must be above zero and the allowance must cover at least one request";
constexpr std::string_view kNoBaseUrl = "{}: base_url is missing";
constexpr std::string_view kAddressProblem = "{}: {}";
constexpr std::string_view kBadModel = "{}: model is not a usable model name";
constexpr std::string_view kUnreadable = "api-routes.json cannot be read, so it was left alone: {}";
constexpr std::string_view kFileNotObject = "api-routes.json is not an object, so it was left alone";
constexpr std::string_view kModelName =
    "Type the model's name exactly as the service lists it, such as llama3.3 or qwen3:8b.";
constexpr std::string_view kOwnEntryNotObject =
    "api-routes.json has an R13 entry that is not an object, so it was left alone";

// A double, to be compared with the numbers as read. The range sentence is given 32768 separately
// at each check, so a new limit has to be changed there too.
constexpr double kMaxAnswerLength = 32'768;
constexpr double kDefaultAllowanceTokens = 500'000;

// One of these is enough for parse to read an entry as a dollar entry. max_tool_calls is not among
// them, so an entry that adds only that to its token limits is read as a token route and refused
// for an unknown setting.
constexpr std::array<std::string_view, 5> kDollarKeys = {"input_per_mtok_usd", "output_per_mtok_usd", "tool_call_usd",
                                                         "max_request_usd", "allowance_usd"};
// In the order they are read.
constexpr std::array<std::string_view, 8> kDollarRouteKeys = {
    "input_per_mtok_usd", "output_per_mtok_usd", "tool_call_usd",   "max_input_tokens",
    "max_output_tokens",  "max_tool_calls",      "max_request_usd", "allowance_usd"};

using json::Value;

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Collects the problems of one entry.
struct Entry {
  // Route and value are borrowed from the parsed file, so an Entry must not outlive it.
  std::string_view route;
  const Value& value;
  // Shared by all entries of a file, while ok belongs to this entry alone; a bad entry therefore
  // does not stop the next one from being read.
  Sentences& problems;
  bool ok = true;

  // Puts the route in as the first value of the sentence, so callers pass only what follows it.
  template <typename... Args>
  void problem(std::string_view sentence, const Args&... args) {
    // The sentence is a parameter, so fmt cannot check it at compile time; one with more
    // placeholders than values throws when it is formatted.
    problems.push_back(fmt::format(fmt::runtime(sentence), route, args...));
    ok = false;
  }

  void unknown_settings(auto allowed) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!allowed(std::string_view(it.key()))) problem(kUnknownSetting, text::debug_quote(it.key()));
  }

  // A finite number of zero or more; negative zero reads as zero.
  std::optional<double> number(std::string_view name, bool required = true) {
    auto it = value.find(name);
    if (it == value.end()) {
      if (required) problem(kMissing, name);
      return std::nullopt;
    }
    // A null or a quoted number counts as missing. This holds for an optional setting too:
    // allowance_tokens may be left out, but not be null.
    if (!it->is_number()) {
      problem(kMissing, name);
      return std::nullopt;
    }
    double d = it->get<double>();
    if (!std::isfinite(d) || d < 0) {
      problem(kNegative, name);
      return std::nullopt;
    }
    return d == 0 ? 0.0 : d;
  }
};

std::optional<RouteConfig> dollar_route(Entry& e) {
  e.unknown_settings([](std::string_view name) { return one_of(name, kDollarRouteKeys); });
  std::array<std::optional<double>, 8> read;
  // Reads all eight before giving up, so every missing or negative number is reported in one go.
  for (std::size_t i = 0; i < read.size(); ++i) read[i] = e.number(kDollarRouteKeys[i]);
  for (const auto& r : read)
    if (!r) return std::nullopt;
  // The names must follow the order of kDollarRouteKeys. All eight are doubles, so a swapped pair
  // would compile and put a price where a limit belongs.
  const auto [input_usd, output_usd, tool_usd, max_in, max_out, max_calls, request_usd, allowance_usd] =
      std::array<double, 8>{*read[0], *read[1], *read[2], *read[3], *read[4], *read[5], *read[6], *read[7]};

  if (input_usd <= 0 || output_usd <= 0) e.problem(kPrices);
  if (max_in < 1) e.problem(kInputAtLeastOne);
  if (max_out < 1 || max_out > kMaxAnswerLength) e.problem(kOutputRange, 32768);
  // An allowance equal to one request passes: 0.50 for both leaves room for exactly one.
  if (request_usd <= 0 || allowance_usd < request_usd) e.problem(kRequestUsd);
  // An unknown setting also clears ok, so a stray key withholds the route even when its numbers
  // pass.
  if (!e.ok) return std::nullopt;

  RouteConfig c;
  c.input_micro_per_mtok = saturating::micro_from_usd(input_usd);
  c.output_micro_per_mtok = saturating::micro_from_usd(output_usd);
  c.tool_call_micro = saturating::micro_from_usd(tool_usd);
  // The checks ran on the doubles, so a value that passed as at least 1 cannot become 0 when its
  // fraction is cut off here.
  c.max_input_tokens = saturating::floor_u64(max_in);
  c.max_output_tokens = saturating::floor_u64(max_out);
  c.max_request_micro = saturating::micro_from_usd(request_usd);
  c.max_tool_calls = saturating::floor_u32(max_calls);
  c.allowance_micro = saturating::micro_from_usd(allowance_usd);
  c.counts_tokens = false;
  return c;
}

std::optional<RouteConfig> token_route(Entry& e) {
  const bool own = e.route == "R13";
  // The model and base_url settings are known only on R13; on another token route they are
  // reported as unknown.
  e.unknown_settings([own](std::string_view name) {
    return name == "max_input_tokens" || name == "max_output_tokens" || name == "allowance_tokens" ||
           (own && (name == "model" || name == "base_url"));
  });

  RouteConfig c;
  if (own) {
    auto base = e.value.find("base_url");
    if (base == e.value.end() || !base->is_string()) {
      e.problem(kNoBaseUrl);
    } else if (auto address = custom_ai::check_address(base->get_ref<const std::string&>()); !address) {
      e.problem(kAddressProblem, address.error());
    } else {
      // Keeps the address in the form check_address returns, not as it was typed.
      c.base_url = address->url;
    }
    // The model may be left out, which leaves c.model empty; a model that is present must be a
    // usable string, so null is refused.
    if (auto model = e.value.find("model"); model != e.value.end()) {
      if (!model->is_string() || !custom_ai::model_ok(model->get_ref<const std::string&>()))
        e.problem(kBadModel);
      else
        c.model = model->get<std::string>();
    }
  }

  auto max_in = e.number("max_input_tokens");
  auto max_out = e.number("max_output_tokens");
  // The number comes back empty both when the setting is absent and when it is bad. This flag
  // tells them apart: absent falls back to the default, while bad already has its sentence and
  // skips the comparison.
  bool allowance_given = e.value.contains("allowance_tokens");
  auto allowance = e.number("allowance_tokens", false);
  if (max_in && max_out) {
    if (*max_in < 1) e.problem(kInputAtLeastOne);
    if (*max_out < 1 || *max_out > kMaxAnswerLength) e.problem(kOutputRange, 32768);
    if (!allowance_given || allowance) {
      // Limits of 100,000 in and 32,000 out need 132,000, which the default of 500,000 covers; a
      // given allowance of 120,000 would be refused.
      double fits = allowance.value_or(kDefaultAllowanceTokens);
      if (fits < *max_in + *max_out) e.problem(kAllowanceTokens);
    }
  }
  // Past this point both limits hold a value, since number records a problem whenever a required
  // one comes back empty. The dereferences below depend on that.
  if (!e.ok) return std::nullopt;

  // A price of 1,000,000 per million tokens makes one token cost one unit, so the micro fields
  // count tokens here: limits of 100,000 and 32,000 give a max_request_micro of 132,000.
  // counts_tokens tells readers which unit applies.
  c.input_micro_per_mtok = 1'000'000;
  c.output_micro_per_mtok = 1'000'000;
  c.tool_call_micro = 0;
  c.max_input_tokens = saturating::floor_u64(*max_in);
  c.max_output_tokens = saturating::floor_u64(*max_out);
  c.max_request_micro = saturating::floor_u64(*max_in + *max_out);
  c.max_tool_calls = 0;
  c.allowance_micro = saturating::floor_u64(allowance.value_or(kDefaultAllowanceTokens));
  c.counts_tokens = true;
  return c;
}

Result<Value> read_current(std::optional<std::string_view> current) {
  // No file and a blank file both count as an empty object, so the first route can be added to
  // either.
  if (!current || text::trim(*current).empty()) return Value::object();
  // The text is later written back from the parsed object, which holds one value per key, so a
  // repeated key is refused instead of losing one of its values.
  auto value = json::parse(*current, {.refuse_duplicates = true});
  if (!value) return fail(fmt::format(kUnreadable, value.error()));
  if (!value->is_object()) return fail(std::string(kFileNotObject));
  return std::move(*value);
}

Value token_limits(std::uint64_t max_input, std::uint64_t max_output) {
  return Value{{"max_input_tokens", max_input}, {"max_output_tokens", max_output}};
}

}  // namespace

apiroute::Prices RouteConfig::prices() const {
  return {input_micro_per_mtok, output_micro_per_mtok, tool_call_micro};
}

apiroute::Limits RouteConfig::limits() const {
  return {max_input_tokens, max_output_tokens, max_request_micro, max_tool_calls, prices()};
}

std::string_view state_text(RouteState state) {
  switch (state) {
    case RouteState::Ready: return "ready";
    case RouteState::NoKey: return "no_key";
    case RouteState::NotConfigured: return "not_configured";
    case RouteState::KeyUnreadable: return "key_unreadable";
  }
  return "not_configured";
}

Checked<Config> parse(const json::Value& file) {
  if (!file.is_object()) return std::unexpected(Sentences{std::string(kNotKeyed)});
  Sentences problems;
  Config config;
  for (auto it = file.begin(); it != file.end(); ++it) {
    const std::string& route = it.key();
    if (!apiroute::Provider::for_route(route)) {
      problems.push_back(fmt::format(kNotRoute, route));
      continue;
    }
    Entry entry{route, it.value(), problems};
    if (!it->is_object()) {
      entry.problem(kNotObject);
      continue;
    }
    bool dollars = false;
    // The kind is chosen from the keys alone, before a value is read: an entry with just
    // tool_call_usd is held to all eight dollar settings and told which are missing.
    for (auto key : kDollarKeys) dollars = dollars || it->contains(key);
    std::optional<RouteConfig> read;
    if (dollars && route == "R13")
      entry.problem(kOwnTokensOnly);
    else
      read = dollars ? dollar_route(entry) : token_route(entry);
    // An empty result always comes with a recorded problem, so no route is dropped without a
    // sentence.
    if (read) config.emplace(route, std::move(*read));
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return config;
}

namespace {

// A route's state, with the keyring's answer for its key when it was asked.
struct Judged {
  RouteState state = RouteState::NotConfigured;
  std::optional<Result<bool>> key;
};

Judged judge(const Config& config, std::string_view route, const HasKey& has_key) {
  // Returns before has_key is called, so the keyring is asked only about configured routes.
  if (!config.contains(route)) return {};
  // for_route is dereferenced unchecked. parse admits only names it knows, and a Config built any
  // other way must keep to that as well.
  Result<bool> key = has_key(apiroute::Provider::for_route(route)->key_account());
  // Stands when the lookup fails, for R13 too: its key may be absent, but a failed lookup does not
  // count as ready.
  RouteState state = RouteState::KeyUnreadable;
  if (key) state = *key || route == "R13" ? RouteState::Ready : RouteState::NoKey;  // the own service's key is optional
  return {state, std::move(key)};
}

}  // namespace

std::vector<std::pair<std::string, RouteState>> states(const Config& config, const HasKey& has_key) {
  std::vector<std::pair<std::string, RouteState>> out;
  for (auto route : kRoutes) out.emplace_back(std::string(route), judge(config, route, has_key).state);
  return out;
}

json::Value states_json(const Config& config, const HasKey& has_key) {
  Value list = Value::array();
  for (auto route : kRoutes) {
    // One lookup feeds the state, has_key and key_error, so the fields of a row cannot disagree.
    const Judged judged = judge(config, route, has_key);
    Value row = Value{{"route", route}, {"state", state_text(judged.state)}};
    if (auto own = config.find(route); route == "R13" && own != config.end()) {
      row["address"] = own->second.base_url ? Value(*own->second.base_url) : Value(nullptr);
      row["model"] = own->second.model ? Value(*own->second.model) : Value(nullptr);
      // Null means the lookup failed, and key_error then says why; false means it worked and found
      // no key.
      row["has_key"] = judged.key && *judged.key ? Value(**judged.key) : Value(nullptr);
    }
    if (judged.key && !*judged.key) row["key_error"] = judged.key->error();
    list.push_back(std::move(row));
  }
  return list;
}

Result<std::string> with_key_defaults(std::optional<std::string_view> current, std::string_view route) {
  Value file = TRY(read_current(current));
  if (!file.contains(route)) {
    // An entry already there is kept whatever it holds. The defaults add up to 208,000 for R12 and
    // 132,000 for the others, both within the 500,000 allowance token_route assumes when none is
    // given.
    file[std::string(route)] = route == "R12" ? token_limits(200'000, 8'000) : token_limits(100'000, 32'000);
  }
  return json::pretty(file);
}

Result<std::string> with_custom_ai(std::optional<std::string_view> current, std::string_view address,
                                   std::string_view model) {
  // Address and name are checked before the file's text, so a typing mistake is reported ahead of
  // a problem in the file.
  auto checked = custom_ai::check_address(address);
  if (!checked) return fail(checked.error());
  std::string_view name = text::trim(model);
  if (!custom_ai::model_ok(name)) return fail(std::string(kModelName));
  Value file = TRY(read_current(current));
  auto own = file.find("R13");
  if (own == file.end()) {
    // Only a new entry gets these limits; an existing object keeps its own, and just its address
    // and model are replaced.
    own = file.emplace("R13", token_limits(100'000, 8'000)).first;
  } else if (own->is_null()) {
    *own = Value::object();
  } else if (!own->is_object()) {
    return fail(std::string(kOwnEntryNotObject));
  }
  (*own)["base_url"] = checked->url;
  (*own)["model"] = std::string(name);
  return json::pretty(file);
}

Result<std::string> without_custom_ai(std::string_view current) {
  // Does not go through read_current, so blank text is not taken for an empty object, and JSON
  // that is not an object comes back with only its layout changed.
  auto file = json::parse(current, {.refuse_duplicates = true});
  if (!file) return fail(fmt::format(kUnreadable, file.error()));
  if (file->is_object()) file->erase("R13");
  return json::pretty(*file);
}

}  // namespace noxel_core::apiconfig
