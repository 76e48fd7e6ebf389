#pragma once
// Reading a result's rows by column name, so a statement's columns can be
// reordered or added to without a reader counting positions.
//
//   pg::Fields f(result);            // the names, looked up once per result
//   auto row = f.Row(i);
//   s.relid = row.Get<std::int64_t>("relid");
//   s.lastVacuum = row.Get<std::optional<pg::TimePoint>>("last_vacuum");
//   if (auto e = row.Failure()) return std::unexpected(*e);
//
// A row refers to its Fields, which refers to the result: both must
// outlive it. A column that is missing, NULL where the type is not optional, or
// unreadable fails the row: the first such failure is kept and every later
// Get gives a default value.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "db/pg_error.h"
#include "db/pg_result.h"

namespace limpera::db::pg {

// A one-dimensional array in the server's text form ("{1,NULL,"a b"}"),
// its elements as texts (absent for NULL). An error for text that is not
// such an array; "{}" is empty.
std::expected<std::vector<std::optional<std::string>>, Error> ParseArrayText(std::string_view text);

class RowFields;

class Fields {
 public:
  explicit Fields(const Result& result);
  int Rows() const { return result_.Rows(); }
  RowFields Row(int row) const;

 private:
  friend class RowFields;
  const Result& result_;
  std::unordered_map<std::string, int> positions_;
};

class RowFields {
 public:
  // T: std::string, bool, std::int32_t, std::int64_t, double, TimePoint, or
  // std::optional of one of them (NULL reads as absent), or std::vector of
  // std::optional<…> of them for an array column (NULL array reads as empty).
  template <class T>
  T Get(std::string_view name);

  // The first failure of a Get on this row, if any.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  friend class Fields;
  RowFields(const Fields& fields, int row) : fields_(fields), row_(row) {}
  int position(std::string_view name);
  void fail(Error e);
  template <class U>
  std::optional<U> optionalAt(int col);
  template <class U>
  std::vector<std::optional<U>> arrayAt(int col);

  const Fields& fields_;
  int row_;
  std::optional<Error> failure_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class U>
struct IsArray<std::vector<std::optional<U>>> : std::true_type {
  using Element = U;
};
}  // namespace detail

// Element readers for arrays, defined in pg_fields.cpp.
template <class U>
std::expected<U, Error> ParseElement(std::string_view text);
template <> std::expected<std::string, Error> ParseElement<std::string>(std::string_view text);
template <> std::expected<bool, Error> ParseElement<bool>(std::string_view text);
template <> std::expected<std::int32_t, Error> ParseElement<std::int32_t>(std::string_view text);
template <> std::expected<std::int64_t, Error> ParseElement<std::int64_t>(std::string_view text);
template <> std::expected<double, Error> ParseElement<double>(std::string_view text);

template <class U>
std::optional<U> RowFields::optionalAt(int col) {
  if (failure_) return std::nullopt;
  auto v = fields_.result_.Get<U>(row_, col);
  if (!v) {
    fail(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

template <class U>
std::vector<std::optional<U>> RowFields::arrayAt(int col) {
  auto text = optionalAt<std::string>(col);
  if (!text) return {};
  auto elements = ParseArrayText(*text);
  if (!elements) {
    fail(elements.error());
    return {};
  }
  std::vector<std::optional<U>> out;
  out.reserve(elements->size());
  for (const auto& e : *elements) {
    if (!e) {
      out.emplace_back();
      continue;
    }
    auto v = ParseElement<U>(*e);
    if (!v) {
      fail(v.error());
      return {};
    }
    out.emplace_back(std::move(*v));
  }
  return out;
}

template <class T>
T RowFields::Get(std::string_view name) {
  const int col = position(name);
  if (col < 0) return T{};
  if constexpr (detail::IsArray<T>::value) {
    return arrayAt<typename detail::IsArray<T>::Element>(col);
  } else if constexpr (detail::IsOptional<T>::value) {
    return optionalAt<typename T::value_type>(col);
  } else {
    auto v = optionalAt<T>(col);
    if (failure_) return T{};
    if (!v) {
      fail(ClientError("column \"" + std::string(name) + "\" of row " + std::to_string(row_ + 1) + " is NULL"));
      return T{};
    }
    return std::move(*v);
  }
}

}  // namespace limpera::db::pg
