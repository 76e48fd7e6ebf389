#pragma once
// Readers of the fields of a decoded request body (a JSON object). A field
// of an unexpected kind never fails a request: it reads as the default, or
// (the strict readers) reports itself as not ok.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace limpera::http {

// Text value of body[key]; anything else (or absence) gives `def`.
std::string BodyStr(const nlohmann::json& body, std::string_view key, std::string_view def);

// true/false value of body[key]; anything else gives `def`.
bool BodyBool(const nlohmann::json& body, std::string_view key, bool def);

// A number, or a text holding a decimal floating-point number ("1.5",
// "-2e3", "+4"); anything else gives `def`. Texts naming a value that is
// not finite ("NaN", "Inf") count as unparsable.
double BodyFloat(const nlohmann::json& body, std::string_view key, double def);

// A number truncated toward zero, or a text holding a base-10 integer with
// optional sign; anything else (including numbers outside 64 bits) gives `def`.
std::int64_t BodyInt(const nlohmann::json& body, std::string_view key, std::int64_t def);

template <class T>
struct StrictValue {
  T value;
  bool ok;
  bool operator==(const StrictValue&) const = default;
};

// Like BodyFloat, but tells a bad value apart: absent key or empty text →
// {def, true}; number or parsable text → {value, true}; anything else →
// {0, false}.
StrictValue<double> BodyFloatStrict(const nlohmann::json& body, std::string_view key, double def);

// Like BodyInt, with the same rules as BodyFloatStrict.
StrictValue<std::int64_t> BodyIntStrict(const nlohmann::json& body, std::string_view key, std::int64_t def);

}  // namespace limpera::http
