// The process's one asynchronous runtime: worker threads that run tasks, and a pool for
// blocking work. Created on first use; it lives until the process ends.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmo::core {

class AsyncRuntime {
 public:
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Executor of the worker threads: tasks run here and must not block.
  boost::asio::any_io_executor executor();
  // Executor of the pool for blocking work (downloads, PowerShell, host-name resolution).
  boost::asio::thread_pool::executor_type blocking_executor();

  // Runs `work` (which returns a value) on the blocking pool and resumes the awaiting task on its
  // own executor with the result, without holding a worker meanwhile. An exception thrown by
  // `work` is rethrown to the awaiter.
  template <typename F>
  auto run_blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    auto initiate = [pool = blocking_executor()](auto handler, F job) {
      boost::asio::post(pool, [handler = std::move(handler), job = std::move(job)]() mutable {
        std::exception_ptr failure;
        Result result{};
        try {
          result = job();
        } catch (...) {
          failure = std::current_exception();
        }
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::dispatch(home, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
          std::move(handler)(failure, std::move(result));
        });
      });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, Result)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(work));
  }

  friend AsyncRuntime& async_runtime();

 private:
  AsyncRuntime();
  struct Impl;
  Impl* impl_;
};

// The runtime of this process, created on first use (thread-safe).
AsyncRuntime& async_runtime();

// How the runtime describes a task that ended abnormally.
std::string describe_task_failure(std::exception_ptr failure);

}  // namespace pelmo::core
