// Measures, in one run under a private Xvfb display, the time from starting a program to the
// page's first paint and the memory of all its processes: the assistant showing its embedded
// page, and chromium in app mode showing the same page files from a local server, the two taking
// turns. First paint is seen from outside: the screen is sampled until the page's colours appear.
// A bare web view showing a page of one colour takes its turn too: what it costs is the floor
// under any page and any shell built on the web view, so its ratios bound what the assistant can
// reach.
//
// The assistant measured is the release build (as shipped) unless another executable is named:
//   startup_bench [path/to/pelmo-assistant]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int runs = 5;
constexpr auto paint_timeout = std::chrono::seconds(60);
constexpr auto settle_time = std::chrono::seconds(3);

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool quiet = true) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) {
    auto key = e.substr(0, e.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(key); });
    env_strings.push_back(e);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

std::map<pid_t, std::vector<pid_t>> process_children() {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  return children;
}

std::vector<pid_t> tree(pid_t root) {
  auto children = process_children();
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : children[all[i]]) all.push_back(child);
  }
  return all;
}

// Memory of the process and all its descendants, in KiB: resident (shared pages counted in every
// process), proportional (shared pages divided among all the processes of the machine that share
// them) and distinct (every physical page that any of the processes maps, counted once). The
// proportional figure falls when other programs on the machine map the same libraries; the
// distinct one does not. It needs the page frame numbers, which only root may read.
struct Memory {
  long resident_kib = 0;
  long proportional_kib = 0;
  std::optional<long> distinct_kib;
};

// Adds the frames of the resident pages in [start, end) of the process whose pagemap is open.
// Returns false when the frame numbers are hidden (zero).
bool add_frames(int pagemap, unsigned long start, unsigned long end, std::unordered_set<std::uint64_t>& frames) {
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  constexpr std::uint64_t present = 1ULL << 63;
  constexpr std::uint64_t frame_mask = (1ULL << 55) - 1;
  std::vector<std::uint64_t> entries(4096);
  bool visible = true;
  for (unsigned long address = start; address < end;) {
    const std::size_t count = std::min<std::size_t>(entries.size(), (end - address) / page);
    const auto bytes = static_cast<std::size_t>(count * sizeof(std::uint64_t));
    const auto offset = static_cast<off_t>(address / page * sizeof(std::uint64_t));
    if (pread(pagemap, entries.data(), bytes, offset) != static_cast<ssize_t>(bytes)) break;
    for (std::size_t i = 0; i < count; ++i) {
      if ((entries[i] & present) == 0) continue;
      if ((entries[i] & frame_mask) == 0) visible = false;
      frames.insert(entries[i] & frame_mask);
    }
    address += count * page;
  }
  return visible;
}

Memory memory_of(pid_t root) {
  Memory total;
  std::unordered_set<std::uint64_t> frames;
  bool visible = true;
  for (pid_t pid : tree(root)) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream rollup(proc + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      if (line.starts_with("Rss:")) total.resident_kib += std::atol(line.c_str() + 4);
      if (line.starts_with("Pss:")) total.proportional_kib += std::atol(line.c_str() + 4);
    }
    // Only the mappings with resident pages are read: the script engine reserves gigabytes of
    // address space that it never touches.
    int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::ifstream smaps(proc + "/smaps");
    unsigned long start = 0;
    unsigned long end = 0;
    while (std::getline(smaps, line)) {
      if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) continue;
      if (line.starts_with("Rss:") && std::atol(line.c_str() + 4) > 0) {
        visible = add_frames(pagemap, start, end, frames) && visible;
      }
    }
    close(pagemap);
  }
  const auto page_kib = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
  if (visible) total.distinct_kib = static_cast<long>(frames.size() * page_kib);
  return total;
}

void end_tree(pid_t root) {
  auto all = tree(root);
  for (pid_t pid : all) kill(pid, SIGKILL);
  kill(-root, SIGKILL);
  for (int i = 0; i < 100 && waitpid(root, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The page has painted when a good part of the window area shows the page's tinted colours: the
// toolkits' own grounds (white, grey, black) are untinted, and a title bar is a thin strip.
bool page_painted(Display* display) {
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  long tinted = 0;
  int right = std::min(attributes.width, 1180);
  int bottom = std::min(attributes.height, 880);
  for (int y = 60; y < bottom; y += 4) {
    for (int x = 0; x < right; x += 4) {
      unsigned long pixel = XGetPixel(image, x, y);
      int red = static_cast<int>((pixel >> 16) & 0xff);
      int green = static_cast<int>((pixel >> 8) & 0xff);
      int blue = static_cast<int>(pixel & 0xff);
      if (std::max({red, green, blue}) - std::min({red, green, blue}) >= 6) ++tinted;
    }
  }
  XDestroyImage(image);
  return tinted > (right / 4) * ((bottom - 60) / 4) / 4;
}

struct Measure {
  double paint_ms = 0;
  double resident_mib = 0;
  double proportional_mib = 0;
  std::optional<double> distinct_mib;
};

std::optional<Measure> measure(Display* display, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env) {
  // A blank screen first, so the previous program's pixels are gone.
  for (int i = 0; i < 100 && page_painted(display); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = Clock::now();
  pid_t pid = spawn(argv, env);
  if (pid < 0) return std::nullopt;
  std::optional<Measure> result;
  while (Clock::now() - start < paint_timeout) {
    if (page_painted(display)) {
      Measure m;
      m.paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::this_thread::sleep_for(settle_time);
      Memory memory = memory_of(pid);
      m.resident_mib = static_cast<double>(memory.resident_kib) / 1024.0;
      m.proportional_mib = static_cast<double>(memory.proportional_kib) / 1024.0;
      if (memory.distinct_kib) m.distinct_mib = static_cast<double>(*memory.distinct_kib) / 1024.0;
      result = m;
      break;
    }
    if (waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end_tree(pid);
  return result;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// Reads one line that a child writes to the pipe, then closes the read end.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fd);
  return line;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One program's measurements over the runs.
struct Series {
  std::vector<double> paint_ms, resident_mib, proportional_mib, distinct_mib;

  void add(const std::optional<Measure>& m) {
    if (!m) return;
    paint_ms.push_back(m->paint_ms);
    resident_mib.push_back(m->resident_mib);
    proportional_mib.push_back(m->proportional_mib);
    if (m->distinct_mib) distinct_mib.push_back(*m->distinct_mib);
  }
};

// One line per measure: the medians, with `decimals` places, and their ratios to chromium's.
void report(const char* what, const char* unit, int decimals, const std::vector<double>& ours,
            const std::vector<double>& bare, const std::vector<double>& chromium, const char* target) {
  const double our = median(ours), least = median(bare), their = median(chromium);
  std::printf("%s: assistant %.*f %s, chromium %.*f %s, ratio %.2f%s; bare web view %.*f %s, ratio %.2f\n", what,
              decimals, our, unit, decimals, their, unit, our / their, target, decimals, least, unit, least / their);
}

}  // namespace

int main(int argc, char** argv) {
  std::string assistant = argc > 1 ? argv[1] : PELMO_RELEASE_ASSISTANT_PATH;
  if (!fs::exists(assistant)) {
    std::fprintf(stderr,
                 "startup_bench: %s does not exist; build the release preset first "
                 "(cmake --preset release && cmake --build --preset release)\n",
                 assistant.c_str());
    return 1;
  }
  std::string load_before = load_average();
  // A private display; the server writes its number to the pipe.
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1600x1200x24", "-nolisten",
                      "tcp"},
                     {});
  close(pipe_fds[1]);
  std::string number = read_line(pipe_fds[0]);
  if (xvfb < 0 || number.empty()) {
    std::fputs("startup_bench: Xvfb did not start\n", stderr);
    return 1;
  }
  std::string display_name = ":" + number;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    std::fputs("startup_bench: cannot open the Xvfb display\n", stderr);
    end_tree(xvfb);
    return 1;
  }

  // A session bus as on a desktop, shared by both programs (without one, each library that asks
  // for the bus starts a bus of its own).
  if (pipe(pipe_fds) != 0) return 1;
  pid_t bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(pipe_fds[1])}, {});
  close(pipe_fds[1]);
  std::string bus_address = read_line(pipe_fds[0]);
  if (bus < 0 || bus_address.empty()) {
    std::fputs("startup_bench: dbus-daemon did not start\n", stderr);
    end_tree(xvfb);
    return 1;
  }

  int port = free_port();
  pid_t server = spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port), "--directory",
                        PELMO_PAGE_DIR},
                       {});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  fs::path scratch = fs::temp_directory_path() / ("pelmo-startup-bench-" + std::to_string(getpid()));
  Series ours, bare, chromium;
  for (int run = 0; run < runs; ++run) {
    fs::path home = scratch / ("home-" + std::to_string(run));
    fs::create_directories(home);
    std::vector<std::string> env{"DISPLAY=" + display_name, "HOME=" + home.string(),
                                 "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(), "NO_AT_BRIDGE=1",
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_address};
    ours.add(measure(display, {assistant}, env));
    bare.add(measure(display, {PELMO_BARE_WEB_VIEW_PATH}, env));
    std::vector<std::string> chromium_argv{"chromium",
                                           "--app=http://127.0.0.1:" + std::to_string(port) + "/index.html",
                                           "--user-data-dir=" + (home / "chromium").string(),
                                           "--window-size=1180,880",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--disable-gpu",
                                           "--password-store=basic"};
    if (geteuid() == 0) chromium_argv.push_back("--no-sandbox");
    chromium.add(measure(display, chromium_argv, env));
  }
  end_tree(server);
  end_tree(bus);
  XCloseDisplay(display);
  end_tree(xvfb);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  if (ours.paint_ms.empty() || bare.paint_ms.empty() || chromium.paint_ms.empty()) {
    std::fprintf(stderr,
                 "startup_bench: a program never painted its page (assistant %zu runs, bare web view %zu runs, "
                 "chromium %zu runs)\n",
                 ours.paint_ms.size(), bare.paint_ms.size(), chromium.paint_ms.size());
    return 1;
  }
  std::printf("assistant: %s\n", assistant.c_str());
  std::printf("load average: %s before, %s after\n", load_before.c_str(), load_average().c_str());
  std::printf("runs: %zu assistant, %zu bare web view, %zu chromium (medians)\n", ours.paint_ms.size(),
              bare.paint_ms.size(), chromium.paint_ms.size());
  report("first paint", "ms", 0, ours.paint_ms, bare.paint_ms, chromium.paint_ms, " (target at most 0.50)");
  report("proportional memory", "MiB", 1, ours.proportional_mib, bare.proportional_mib,
         chromium.proportional_mib, " (target at most 0.40)");
  report("resident memory", "MiB", 1, ours.resident_mib, bare.resident_mib, chromium.resident_mib, "");
  if (!ours.distinct_mib.empty() && !bare.distinct_mib.empty() && !chromium.distinct_mib.empty()) {
    report("distinct pages", "MiB", 1, ours.distinct_mib, bare.distinct_mib, chromium.distinct_mib, "");
  }
  return 0;
}
