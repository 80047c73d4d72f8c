// How an error text travels: every layer returns std::expected<T, std::string>,
// and the string is the exact text the page receives.
//
//   if (!found) return fail("the model file is missing");
//   auto bytes = TRY(read_file(path));      // hands any error on unchanged
//   TRY(write_file(path, bytes));            // also for std::expected<void, ...>
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <utility>

// The error outcome for any std::expected<T, std::string>, from any text: a
// std::string, a literal or a std::string_view constant.
template <class Text>
    requires std::constructible_from<std::string, Text&&>
std::unexpected<std::string> fail(Text&& text) {
    return std::unexpected(std::string(std::forward<Text>(text)));
}

// Evaluates `expression` (a std::expected<T, std::string>): on an error, the
// enclosing function returns that error; otherwise the whole is the value.
// A GCC statement expression (mingw-w64 has it too); __extension__ keeps
// -Wpedantic quiet about it.
#define TRY(...)                                                                   \
    __extension__({                                                                \
        auto&& try_outcome_ = (__VA_ARGS__);                                       \
        if (!try_outcome_) return std::unexpected(std::move(try_outcome_).error()); \
        std::move(try_outcome_).value();                                           \
    })
