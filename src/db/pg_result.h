#pragma once
// Owner of one PGresult, with typed readers. Every reader returns a value or
// a pg::Error; a column that may be NULL is read as std::optional.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <libpq-fe.h>

#include "db/pg_error.h"

namespace limpera::db::pg {

using TimePoint = std::chrono::system_clock::time_point;

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Result& operator=(Result&& o) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int Rows() const;
  int Columns() const;
  bool IsNull(int row, int col) const;

  // Supported T: std::string, bool, std::int32_t, std::int64_t, double
  // (also for numeric columns), TimePoint (timestamp with time zone in the
  // ISO date style). Out-of-range positions and unreadable texts are errors.
  template <class T>
  std::expected<std::optional<T>, Error> Get(int row, int col) const;
  // The same, but NULL is an error too.
  template <class T>
  std::expected<T, Error> Value(int row, int col) const;

  // One row read column by column from the first: Row<std::string,
  // std::optional<std::int64_t>>(i) reads column 1 as a text that may not be
  // NULL and column 2 as a nullable bigint. The first column that is
  // missing, NULL where not allowed, or unreadable gives the error, in the
  // words of Get and Value.
  template <class... T>
  std::expected<std::tuple<T...>, Error> Row(int row) const;

  // Stated row counts: exactly one row, or an error that says what came.
  std::expected<void, Error> ExpectOneRow() const;

  PGresult* get() const { return r_; }

 private:
  std::expected<const char*, Error> cell(int row, int col) const;
  // Get for std::optional<U>, Value for anything else.
  template <class C>
  std::expected<C, Error> column(int row, int col) const;
  PGresult* r_ = nullptr;
};

// Text readers, exposed for tests of the parsing alone.
std::expected<std::int64_t, Error> ParseInt64(std::string_view s);
std::expected<double, Error> ParseDouble(std::string_view s);
std::expected<TimePoint, Error> ParseTimestampTZ(std::string_view s);

// Readers defined in pg_result.cpp.
template <> std::expected<std::optional<std::string>, Error> Result::Get<std::string>(int, int) const;
template <> std::expected<std::optional<bool>, Error> Result::Get<bool>(int, int) const;
template <> std::expected<std::optional<std::int32_t>, Error> Result::Get<std::int32_t>(int, int) const;
template <> std::expected<std::optional<std::int64_t>, Error> Result::Get<std::int64_t>(int, int) const;
template <> std::expected<std::optional<double>, Error> Result::Get<double>(int, int) const;
template <> std::expected<std::optional<TimePoint>, Error> Result::Get<TimePoint>(int, int) const;

template <class T>
std::expected<T, Error> Result::Value(int row, int col) const {
  auto v = Get<T>(row, col);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(ClientError("column " + std::to_string(col + 1) + " of row " + std::to_string(row + 1) + " is NULL"));
  return std::move(**v);
}

namespace detail {
template <class C>
struct Nullable : std::false_type {};
template <class U>
struct Nullable<std::optional<U>> : std::true_type {};
}  // namespace detail

template <class C>
std::expected<C, Error> Result::column(int row, int col) const {
  if constexpr (detail::Nullable<C>::value) {
    return Get<typename C::value_type>(row, col);
  } else {
    return Value<C>(row, col);
  }
}

template <class... T>
std::expected<std::tuple<T...>, Error> Result::Row(int row) const {
  std::optional<Error> failed;
  int col = 0;
  auto next = [&]<class C>(std::type_identity<C>) -> C {
    const int at = col++;
    if (failed) return C{};
    auto v = column<C>(row, at);
    if (v) return std::move(*v);
    failed = std::move(v.error());
    return C{};
  };
  // A braced list is evaluated left to right: columns are read in order.
  std::tuple<T...> values{next(std::type_identity<T>{})...};
  if (failed) return std::unexpected(std::move(*failed));
  return values;
}

}  // namespace limpera::db::pg
