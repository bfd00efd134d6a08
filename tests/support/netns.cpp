/*
 * Builds and removes the lab by running ip and nft commands. Lab::make clears stale labs, locks a
 * subnet and then builds, and the Lab object owns both the lock and the list of namespaces.
 * Addresses are computed from the subnet number and the Mac's index, so build() and the hostfile
 * have to follow the same scheme. Code that must act inside a Mac runs either as a process under
 * ip netns exec or on a short-lived thread that joins the namespace.
 */
#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/text.h"
#include "platform/process.h"

namespace tarvinel::testing {

namespace {

const char* const kFailure =
    "FAIL: cannot create network namespaces (need root with CAP_NET_ADMIN, iproute2, nftables): ";

// Looks in the system directories first, so a PATH without sbin doesn't matter; if none has the
// tool, the bare name is returned.
std::string tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Runs the tool; its standard output, or why it failed in one line.
Result<std::string> run(const char* name, const std::vector<std::string>& args) {
  platform::ProcessSpec spec{tool(name), args};
  spec.captureStderr = true;
  auto r = platform::runProcess(Context().withTimeout(std::chrono::seconds(20)), spec);
  if (!r) return fail(r.error());
  if (!r->ok()) {
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    std::string err = r->err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    // The tool's own message is preferred; without one the line ends like "ip netns add a: exit
    // status 1".
    return fail(Error(line + ": " + (err.empty() ? "exit status " + std::to_string(r->exitCode) : err)));
  }
  return r->out;
}

// An empty list means either no processes or a failed listing, and remove() goes on to the delete
// in both cases.
std::vector<int> namespacePids(const std::string& ns) {
  std::vector<int> out;
  auto listed = run("ip", {"netns", "pids", ns});
  if (!listed) return out;
  std::istringstream in(*listed);
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// Ends every process in the namespace and deletes it.
void remove(const std::string& ns) {
  // Lists again each round, since killed processes take a moment to go and may have started
  // others. Forty rounds of 50 ms bound this at about 2 s of sleeping.
  for (int round = 0; round < 40; ++round) {
    auto pids = namespacePids(ns);
    if (pids.empty()) break;
    for (int pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)run("ip", {"netns", "delete", ns});
}

// Labs whose test process is gone: "tv<pid>-…".
void sweep() {
  DIR* dir = ::opendir("/run/netns");
  if (!dir) return;
  // Collected first and removed after the loop, so the directory doesn't change while it is being
  // read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (!name.starts_with("tv")) continue;
    // atoi stops at the dash: "tv4242-faults-n0" gives 4242. A name without a number gives 0 and
    // is skipped below.
    int pid = std::atoi(name.c_str() + 2);
    // Signal 0 only asks whether the process exists. ESRCH alone proves it is gone; another error,
    // such as EPERM, leaves the lab in place.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  for (const auto& ns : stale) remove(ns);
}

// A subnet no other lab of this machine holds: the first lock file of 1 to 250 free.
Result<std::pair<int, int>> takeSubnet() {
  ::mkdir("/run/tarvinel-netlab", 0700);
  for (int x = 1; x <= 250; ++x) {
    std::string path = strprintf("/run/tarvinel-netlab/%d.lock", x);
    // Close-on-exec matters here: a child that inherited the descriptor would keep the lock held
    // after the lab is gone.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::sys("open", path, errno));
    // The descriptor is returned open because the lock lasts only as long as it does. The kernel
    // also releases it when the process dies, so the lock file itself can stay.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_pair(x, fd);
    ::close(fd);
  }
  return fail(Error("every subnet 10.1-250.0.0/16 is held by another lab"));
}

// Dropping everything but letters and digits and stopping at 16 keeps the names short:
// "ARankKilledEndsTheOthers" becomes "ARankKilledEndsT".
std::string shortName(const std::string& test) {
  std::string out;
  for (char c : test) {
    if (std::isalnum(static_cast<unsigned char>(c)) && out.size() < 16) out += c;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Lab>> Lab::make(const std::string& test, int n) {
  if (::geteuid() != 0) return fail(Error(kFailure + std::string("not running as root")));
  sweep();
  auto subnet = takeSubnet();
  if (!subnet) return fail(Error(kFailure + subnet.error().text()));
  // From here the Lab owns the lock, so if build() fails, its destructor removes what was made and
  // frees the subnet.
  std::unique_ptr<Lab> lab(
      new Lab(strprintf("tv%d-%s", static_cast<int>(::getpid()), shortName(test)), n, subnet->first, subnet->second));
  if (auto built = lab->build(); !built) return fail(Error(kFailure + built.error().text()));
  return lab;
}

Result<void> Lab::build() {
  auto ip = [](const std::vector<std::string>& args) -> Result<void> {
    if (auto r = run("ip", args); !r) return fail(r.error());
    return {};
  };
  const std::string sw = prefix_ + "-sw";
  for (const auto& step : std::vector<std::vector<std::string>>{{"netns", "add", sw},
                                                                {"-n", sw, "link", "set", "lo", "up"},
                                                                {"-n", sw, "link", "add", "br0", "type", "bridge"},
                                                                {"-n", sw, "link", "set", "br0", "up"}}) {
    // Noted before the command runs, so a step that fails halfway is still cleaned up; remove()
    // ignores a delete that fails.
    if (step[1] == "add" && step[0] == "netns") made_.push_back(sw);
    if (auto s = ip(step); !s) return s;
  }
  for (int i = 0; i < n_; ++i) {
    // Both ends of the cable are created directly inside their namespaces. That is why every Mac
    // can call its end "ctl", while the switch needs a separate port name for each.
    const std::string mac = ns(i), port = strprintf("s%d", i);
    made_.push_back(mac);
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"netns", "add", mac},
             {"-n", mac, "link", "set", "lo", "up"},
             {"link", "add", "ctl", "netns", mac, "type", "veth", "peer", "name", port, "netns", sw},
             {"-n", mac, "addr", "add", controlAddress(i) + "/24", "dev", "ctl"},
             {"-n", mac, "link", "set", "ctl", "up"},
             {"-n", sw, "link", "set", port, "master", "br0"},
             {"-n", sw, "link", "set", port, "up"}}) {
      if (auto s = ip(step); !s) return s;
    }
  }
  // A link from each rank to the next: rank r is .1 on 10.x.(r+1).0/30, the next .2.
  for (int r = 0; r < (n_ == 2 ? 1 : n_); ++r) {
    // The last rank wraps round to the head: with three Macs, r = 2 joins Mac 2 to Mac 0 on
    // 10.x.3.0/30. Each Mac's "right" leads to the next rank and its "left" to the one before.
    const std::string from = ns(r), to = ns((r + 1) % n_);
    const std::string net = strprintf("10.%d.%d.", x_, r + 1);
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", "right", "netns", from, "type", "veth", "peer", "name", "left", "netns", to},
             {"-n", from, "addr", "add", net + "1/30", "dev", "right"},
             {"-n", to, "addr", "add", net + "2/30", "dev", "left"},
             {"-n", from, "link", "set", "right", "up"},
             {"-n", to, "link", "set", "left", "up"}}) {
      if (auto s = ip(step); !s) return s;
    }
  }
  return {};
}

Lab::~Lab() {
  // Newest first, so the switch goes last. The lock is released only after every namespace, or
  // another lab could take the subnet too early.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) remove(*it);
  ::close(lockFd_);
}

std::string Lab::ns(int i) const { return strprintf("%s-n%d", prefix_, i); }

std::string Lab::controlAddress(int i) const { return strprintf("10.%d.0.%d", x_, i + 1); }

// With three Macs, rank 1 listens on 10.x.1.2 and rank 0 on 10.x.3.2, the far end of the last
// rank's link. Two Macs share one link, so rank 0 takes its .1 end. This must match the addresses
// build() assigns.
std::string Lab::ringAddress(int r) const {
  if (n_ == 2) return strprintf("10.%d.1.%d", x_, r == 0 ? 1 : 2);
  return strprintf("10.%d.%d.2", x_, r == 0 ? n_ : r);
}

std::vector<std::vector<std::string>> Lab::hostfile(int port) const {
  std::vector<std::vector<std::string>> hosts;
  for (int r = 0; r < n_; ++r) hosts.push_back({ringAddress(r) + ":" + std::to_string(port)});
  return hosts;
}

std::unique_ptr<Background> Lab::start(int i, const std::string& path, const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env,
                                       const std::string& outputDir) const {
  // ip netns exec replaces itself with the program, so a signal sent to the started process
  // reaches the program itself.
  std::vector<std::string> all = {"netns", "exec", ns(i), path};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Background>(tool("ip"), all, env, outputDir);
}

// setns moves only the calling thread, so a separate thread leaves the test's own in its
// namespace. It is joined before returning, so fn may capture locals by reference. An exception
// leaving fn would end the program.
bool Lab::inside(int i, const std::function<void()>& fn) const {
  bool joined = false;
  std::thread t([&] {
    const std::string path = "/run/netns/" + ns(i);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

std::vector<int> Lab::pids(int i) const { return namespacePids(ns(i)); }

Result<void> Lab::partition(int i) const {
  // Named after the locked subnet, so labs running at once don't overwrite each other's rules.
  const std::string rules = strprintf("/run/tarvinel-netlab/%d-partition.nft", x_);
  writeFile(rules,
            "table inet tvlab {\n"
            "  chain in { type filter hook input priority 0; policy drop; iif \"lo\" accept; }\n"
            "  chain out { type filter hook output priority 0; policy drop; oif \"lo\" accept; }\n"
            "}\n");
  // nft has read the rules by the time it returns, so the file can go at once. The rules cut the
  // control and ring links alike but let the Mac's own loopback through.
  auto loaded = run("ip", {"netns", "exec", ns(i), tool("nft"), "-f", rules});
  ::unlink(rules.c_str());
  if (!loaded) return fail(loaded.error());
  return {};
}

Result<void> Lab::pullCable(int i) const {
  // Only the control link goes down; the ring links stay up.
  if (auto r = run("ip", {"-n", ns(i), "link", "set", "ctl", "down"}); !r) return fail(r.error());
  return {};
}

bool Lab::exists(const std::string& name) {
  struct stat st {};
  return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
}

}  // namespace tarvinel::testing
