#include "ipc/dispatch.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/async_runtime.hpp"

namespace pelmo::ipc {
namespace {

void send_answer(Responder& responder, Answer answer) {
  if (answer) {
    responder.resolve_json_text(std::move(*answer));
  } else {
    responder.reject_text(answer.error());
  }
}

// No exception crosses a body: one that escapes anyway becomes the call's rejection.
Answer run_body(const CommandRow& row, std::vector<ArgumentValue>& values, EventSink& app) {
  try {
    return row.body(values, app);
  } catch (...) {
    return std::unexpected(core::describe_task_failure(std::current_exception()));
  }
}

// The task of an asynchronous command: it reads its arguments itself, runs the body on the
// pool for blocking work and answers when the body ends.
boost::asio::awaitable<void> command_task(const CommandSpec& spec, const CommandRow& row,
                                          PageCall::Arguments args, Responder responder, EventSink& app) {
  auto read = read_arguments(spec, args);
  if (!read) {
    responder.reject_text(read.error());
    co_return;
  }
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto work = [&row, &app, values = std::move(*read)]() mutable { return row.body(values, app); };
  Answer answer;
  try {
    answer = co_await core::async_runtime().run_blocking(std::move(work));
  } catch (...) {
    answer = std::unexpected(core::describe_task_failure(std::current_exception()));
  }
  send_answer(responder, std::move(answer));
}

}  // namespace

std::optional<std::string> check_command_table(std::span<const CommandRow> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = table[i];
    const auto* spec = find_command_spec(row.name);
    if (!spec) return "row " + std::string(row.name) + " names no command";
    if (!row.body) return "row " + std::string(row.name) + " has no body";
    std::vector<ArgumentType> expected;
    for (const auto& argument : spec->arguments) expected.push_back(argument.type);
    if (expected != row.parameters) return "row " + std::string(row.name) + " takes other arguments than its command";
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].name == row.name) return "row " + std::string(row.name) + " appears twice";
    }
  }
  return std::nullopt;
}

bool dispatch_call(std::span<const CommandRow> table, PageCall& call, EventSink& app) {
  const CommandSpec* spec = find_command_spec(call.command);
  if (!spec) return false;
  const auto row = std::find_if(table.begin(), table.end(), [&](const CommandRow& r) { return r.name == spec->name; });
  if (row == table.end()) return false;

  if (spec->mode == RunMode::task) {
    // The call moves into the task whole; nobody keeps or waits for the task.
    boost::asio::co_spawn(core::async_runtime().executor(),
                          command_task(*spec, *row, std::move(call.args), std::move(call.responder), app),
                          boost::asio::detached);
    return true;
  }

  auto values = read_arguments(*spec, call.args);
  if (!values) {
    call.responder.reject_text(values.error());
    return true;
  }
  send_answer(call.responder, run_body(*row, *values, app));
  return true;
}

}  // namespace pelmo::ipc
