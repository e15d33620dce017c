// The program's start: the shell configuration is built on a start-up thread with a large stack,
// then the shell runs on the main thread until it ends the process.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "lib.hpp"
#include "platform/open_file_limit.hpp"
#include "shell/shell.hpp"

namespace pelmo {

namespace {

constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<shell::ShellContext> context;
};

void* context_thread_main(void* job_pointer) {
  auto* job = static_cast<ContextJob*>(job_pointer);
  try {
    job->context = shell::build_app_context(shell::embedded_assets());
  } catch (const std::exception&) {
    job->context.reset();
  }
  return nullptr;
}

[[noreturn]] void fatal(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
  std::exit(101);
}

}  // namespace

void run() {
  platform::raise_open_file_limit();
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread{};
  bool started = pthread_attr_init(&attributes) == 0 &&
                 pthread_attr_setstacksize(&attributes, context_thread_stack_bytes) == 0 &&
                 pthread_create(&thread, &attributes, context_thread_main, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated shell configuration failed while it was being created");

  auto exit_code = shell::run_shell(std::move(*job.context), &dispatch_command);
  if (!exit_code) {
    std::fprintf(stderr, "error while running Pelmo assistant: %s\n", exit_code.error().c_str());
    std::exit(101);
  }
  std::exit(*exit_code);
}

}  // namespace pelmo
