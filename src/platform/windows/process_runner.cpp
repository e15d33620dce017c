// The process runner on Windows: CreateProcessW without a console window, an exact command line,
// pipes read on two threads, handles closed at once for detached starts.
#include "platform/process_runner.hpp"

#include <windows.h>

#include <thread>
#include <utility>

#include "support/command_line.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace pelmo::platform {
namespace {

// Goes through UTF-16 code units and copies each into a wchar_t, which is 16 bits on Windows, so
// the result is the UTF-16 text the W functions take.
std::wstring wide(std::string_view utf8) {
  const std::u16string units = text::to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string os_error_text(DWORD code) { return windows_error_text(code); }

// Move-only owner of one kernel handle, closed on reset or destruction. Both nullptr and
// INVALID_HANDLE_VALUE count as empty, since Windows reports failure with either.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The command line as the child's runtime will split it back: the program, then each argument quoted.
std::wstring command_line(const ProcessCommand& command) {
  // The program is quoted like every argument, and the pieces are joined with single spaces;
  // CreateProcessW later gets this as a writable buffer through data().
  std::string line = text::quote_windows_arg(text::path_text(command.program));
  for (const auto& arg : command.args) {
    line += ' ';
    line += text::quote_windows_arg(arg);
  }
  return wide(line);
}

// The child's standard handles; none means the child gets no handles of ours at all.
struct StdHandles {
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

struct Started {
  Handle process;
  Handle thread;
};

// Only the three standard handles are inherited, even when other threads create inheritable handles.
std::expected<Started, std::string> create_process(const ProcessCommand& command, const StdHandles* handles) {
  // An empty program fails early with the system's file-not-found text.
  if (command.program.empty()) return std::unexpected(os_error_text(ERROR_FILE_NOT_FOUND));
  std::wstring line = command_line(command);
  // A bare name is searched for as Windows does (with ".exe" added); a path is taken as it is.
  const bool bare_name = !command.program.has_parent_path() && !command.program.has_root_path();
  // A null application name makes CreateProcessW search for the first token of the command line; a
  // given path runs exactly that file with no search.
  const std::wstring application = bare_name ? std::wstring() : command.program.wstring();

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  // The attribute list lives in this buffer, so it must stay alive until CreateProcessW has
  // returned.
  std::vector<char> attribute_storage;
  HANDLE inherited[3] = {};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  // Stays FALSE unless a handle list is built, so a detached start, or one with no usable handles,
  // inherits nothing.
  BOOL inherit = FALSE;
  if (handles != nullptr) {
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = handles->input;
    info.StartupInfo.hStdOutput = handles->output;
    info.StartupInfo.hStdError = handles->error;
    std::size_t count = 0;
    // Collects the distinct usable handles: when output and error are the same pipe it is listed
    // once, so count is between 0 and 3.
    for (HANDLE h : {handles->input, handles->output, handles->error}) {
      bool seen = false;
      for (std::size_t i = 0; i < count; ++i) seen = seen || inherited[i] == h;
      if (h != nullptr && h != INVALID_HANDLE_VALUE && !seen) inherited[count++] = h;
    }
    if (count != 0) {
      SIZE_T size = 0;
      // This call only reports the size a one-attribute list needs; its failure is expected.
      InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      attribute_storage.resize(size);
      auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
      if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return std::unexpected(os_error_text(GetLastError()));
      if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
        const DWORD error = GetLastError();
        DeleteProcThreadAttributeList(list);
        return std::unexpected(os_error_text(error));
      }
      info.lpAttributeList = list;
      // Inheritance is switched on only together with the handle list, which limits it to the
      // listed handles.
      flags |= EXTENDED_STARTUPINFO_PRESENT;
      inherit = TRUE;
    }
  }

  PROCESS_INFORMATION process{};
  const BOOL ok = CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                                 inherit, flags, nullptr, nullptr, &info.StartupInfo, &process);
  // Read at once so that DeleteProcThreadAttributeList cannot overwrite the error from
  // CreateProcessW.
  const DWORD error = GetLastError();
  if (info.lpAttributeList != nullptr) DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!ok) return std::unexpected(os_error_text(error));
  return Started{Handle(process.hProcess), Handle(process.hThread)};
}

// Blocks with no time limit until the child exits; no value when the exit code cannot be read.
std::optional<std::uint32_t> wait_for(const Started& started) {
  WaitForSingleObject(started.process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(started.process.get(), &code)) return std::nullopt;
  return static_cast<std::uint32_t>(code);
}

struct Pipe {
  Handle read_end;
  Handle write_end;
};

std::expected<Pipe, std::string> make_pipe() {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &attributes, 0)) return std::unexpected(os_error_text(GetLastError()));
  Pipe pipe{Handle(read_end), Handle(write_end)};
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);  // only the child's end is inherited
  return pipe;
}

// Appends until ReadFile fails or returns zero bytes, which happens once every write end is
// closed, so our own write end must be closed first.
void read_all(HANDLE from, std::string& into) {
  char buffer[16384];
  DWORD n = 0;
  while (ReadFile(from, buffer, sizeof buffer, &n, nullptr) && n != 0) into.append(buffer, n);
}

// An inheritable copy of one of our own standard handles, or none when we have none.
Handle inheritable_copy(DWORD which) {
  // Our own standard handles need not be inheritable, so an inheritable copy is made; if copying
  // fails, the child starts without that handle.
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// A folder the system reports; none when it cannot.
template <typename Query>
std::filesystem::path reported_folder(Query query) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT length = query(buffer, MAX_PATH + 1);
  // Zero means the query failed, and a length above MAX_PATH is the size it wanted, so the buffer
  // was too small; either way the path is empty.
  if (length == 0 || length > MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

// If the system cannot report the folder, the folder part is empty and only the relative file part
// is returned.
std::filesystem::path system_program(SystemProgram program) {
  // The shared Windows folder, not a Terminal Services user's own copy of it.
  if (program == SystemProgram::explorer) return reported_folder(GetSystemWindowsDirectoryW) / L"explorer.exe";
  return reported_folder(GetSystemDirectoryW) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

std::expected<CapturedOutput, std::string> run_captured(const ProcessCommand& command) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  // The child's input is the NUL device, opened inheritable, so a child reading standard input
  // gets end of file at once.
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0,
                           nullptr));
  const StdHandles handles{input.get(), out->write_end.get(), err->write_end.get()};
  auto started = create_process(command, &handles);
  // Our write ends close here whether or not the start worked; while they stay open, read_all
  // would never see end of file.
  out->write_end.reset();
  err->write_end.reset();
  input.reset();
  if (!started) return std::unexpected(started.error());

  CapturedOutput result;
  // Standard error is drained on its own thread, so a child filling one pipe while we block on the
  // other cannot stall both sides.
  std::thread error_reader([&] { read_all(err->read_end.get(), result.stderr_bytes); });
  read_all(out->read_end.get(), result.stdout_bytes);
  error_reader.join();
  result.exit_code = wait_for(*started);
  return result;
}

// The child shares our console, files or pipes through inheritable copies of our standard handles;
// the copies close when this returns, after the child exits.
std::expected<std::optional<std::uint32_t>, std::string> run_inherited(const ProcessCommand& command) {
  Handle input = inheritable_copy(STD_INPUT_HANDLE);
  Handle output = inheritable_copy(STD_OUTPUT_HANDLE);
  Handle error = inheritable_copy(STD_ERROR_HANDLE);
  const StdHandles handles{input.get(), output.get(), error.get()};
  auto started = create_process(command, &handles);
  if (!started) return std::unexpected(started.error());
  return wait_for(*started);
}

std::expected<void, std::string> spawn_detached(const ProcessCommand& command) {
  auto started = create_process(command, nullptr);
  if (!started) return std::unexpected(started.error());
  return {};  // both handles close here; the child keeps running
}

}  // namespace pelmo::platform
