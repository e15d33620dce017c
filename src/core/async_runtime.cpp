#include "core/async_runtime.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace pelmo::core {

namespace {
constexpr unsigned blocking_threads = 16;
}

struct AsyncRuntime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  boost::asio::thread_pool blocking{blocking_threads};
  std::vector<std::thread> workers;
};

AsyncRuntime::AsyncRuntime() : impl_(new Impl) {
  const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
  for (unsigned i = 0; i < count; ++i) impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
}

boost::asio::any_io_executor AsyncRuntime::executor() { return impl_->io.get_executor(); }

boost::asio::thread_pool::executor_type AsyncRuntime::blocking_executor() { return impl_->blocking.get_executor(); }

AsyncRuntime& async_runtime() {
  // Never destroyed: a download may still be running on the pool when the process exits, and
  // joining it at exit would keep the process alive. Its threads end with the process.
  static AsyncRuntime* runtime = new AsyncRuntime();
  return *runtime;
}

std::string describe_task_failure(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
  }
  return "task failed";
}

}  // namespace pelmo::core
