#pragma once
// Typed reading of the settings records' JSON fields. A present field of the
// wrong kind is a format error (the file is not ours or is damaged); null and
// absence leave the field as it was.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace limpera::settings {

std::expected<void, std::string> ReadField(const nlohmann::json& obj, std::string_view key, std::string& out);
std::expected<void, std::string> ReadField(const nlohmann::json& obj, std::string_view key, bool& out);
std::expected<void, std::string> ReadField(const nlohmann::json& obj, std::string_view key, double& out);
// Whole numbers only ("5432", not "5432.5"), within the field's range.
std::expected<void, std::string> ReadField(const nlohmann::json& obj, std::string_view key, int& out);
std::expected<void, std::string> ReadField(const nlohmann::json& obj, std::string_view key, std::int64_t& out);

}  // namespace limpera::settings
