// The dispatcher's machinery: a row of the command table (a command's name and its body
// adapter), and the dispatch of one page call through a table. src/lib.cpp holds the table.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ipc/arguments.hpp"
#include "ipc/page_call.hpp"
#include "ipc/records.hpp"
#include "support/json.hpp"

namespace pelmo::ipc {

// A body's answer: the resolution value as compact JSON text, or the error text.
using Answer = std::expected<std::string, std::string>;

// Runs a command's body with the values read for its arguments (in reading order).
using BodyAdapter = std::function<Answer(std::vector<ArgumentValue>& values, EventSink& app)>;

struct CommandRow {
  std::string_view name;  // one of command_specs(); its entry there gives arguments and run mode
  BodyAdapter body;
  std::vector<ArgumentType> parameters;  // what the body takes, checked against that entry
};

namespace detail {

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// The resolution value of a body's result.
inline std::string answer_json() { return "null"; }
inline std::string answer_json(const std::string& text) { return json::write_text(text); }
inline std::string answer_json(const std::optional<std::string>& text) {
  return text ? json::write_text(*text) : std::string("null");
}
template <typename Record>
std::string answer_json(const Record& record) {
  return json::write_compact(to_json(record));
}

template <typename Result>
Answer to_answer(Result&& result) {
  using R = std::remove_cvref_t<Result>;
  if constexpr (is_expected<R>::value) {
    if (!result) return std::unexpected(std::string(result.error()));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return answer_json();
    } else {
      return answer_json(*result);
    }
  } else {
    return answer_json(result);
  }
}

template <typename P>
constexpr ArgumentType argument_type_of() {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    return ArgumentType::text;
  } else if constexpr (std::is_same_v<D, CodexDesktopLaunchInput>) {
    return ArgumentType::codex_desktop_launch_input;
  } else if constexpr (std::is_same_v<D, CodexDesktopInput>) {
    return ArgumentType::codex_desktop_input;
  } else if constexpr (std::is_same_v<D, CodexConfigInput>) {
    return ArgumentType::codex_config_input;
  } else if constexpr (std::is_same_v<D, ScenarioInstallInput>) {
    return ArgumentType::scenario_install_input;
  } else {
    static_assert(std::is_same_v<D, InstallerDownloadInput>, "not an argument type of a command");
    return ArgumentType::installer_download_input;
  }
}

template <typename P>
decltype(auto) argument_as(ArgumentValue& value) {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, std::string_view>) {
    return std::string_view(std::get<std::string>(value));
  } else {
    return std::move(std::get<D>(value));
  }
}

template <typename F>
struct signature : signature<decltype(&F::operator())> {};
template <typename R, typename... P>
struct signature<R (*)(P...)> {
  using params = std::tuple<P...>;
};
template <typename R, typename... P>
struct signature<R(P...)> : signature<R (*)(P...)> {};
template <typename C, typename R, typename... P>
struct signature<R (C::*)(P...) const> : signature<R (*)(P...)> {};
template <typename C, typename R, typename... P>
struct signature<R (C::*)(P...)> : signature<R (*)(P...)> {};

template <typename Tuple>
constexpr bool takes_app() {
  if constexpr (std::tuple_size_v<Tuple> == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<std::tuple_size_v<Tuple> - 1, Tuple>, EventSink&>;
  }
}

}  // namespace detail

// A table row for `name` whose body is `body`: a function or lambda taking the command's
// arguments in reading order (std::string_view or std::string for a text, the record for
// "input", by value or const reference), optionally followed by `ipc::EventSink&` for the
// events, and returning its result: a record, std::optional<std::string>, std::string, or
// std::expected of one of them (or of void, which answers null) with the error text.
template <typename Body>
CommandRow command_row(std::string_view name, Body body) {
  using Params = typename detail::signature<std::decay_t<Body>>::params;
  constexpr bool with_app = detail::takes_app<Params>();
  constexpr std::size_t count = std::tuple_size_v<Params> - (with_app ? 1 : 0);
  auto parameters = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<ArgumentType>{detail::argument_type_of<std::tuple_element_t<I, Params>>()...};
  }(std::make_index_sequence<count>{});
  BodyAdapter adapter = [body = std::move(body)](std::vector<ArgumentValue>& values, EventSink& app) -> Answer {
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Answer {
      if constexpr (with_app) {
        return detail::to_answer(body(detail::argument_as<std::tuple_element_t<I, Params>>(values[I])..., app));
      } else {
        (void)app;
        return detail::to_answer(body(detail::argument_as<std::tuple_element_t<I, Params>>(values[I])...));
      }
    }(std::make_index_sequence<count>{});
  };
  return CommandRow{name, std::move(adapter), std::move(parameters)};
}

// Checks a table against the command specifications: every row names a command, takes what
// its arguments are, and appears once. Returns the first fault, or nothing.
std::optional<std::string> check_command_table(std::span<const CommandRow> table);

// Dispatches one call through `table`: false (the call unanswered) when the name matches no
// row; otherwise the call is answered exactly once, here for a command that runs on the calling
// thread, or by the task started on the asynchronous runtime. `app` must outlive every task.
bool dispatch_call(std::span<const CommandRow> table, PageCall& call, EventSink& app);

}  // namespace pelmo::ipc
