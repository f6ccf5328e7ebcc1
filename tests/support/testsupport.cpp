/*
 * Runs child programs with their terminal output collected in the background, and gives tests
 * deadline-bound waits on sockets and descriptors. spawnProcess forks the child onto the slave end
 * of a raw pseudo-terminal and starts readerLoop on the master, which appends to out under the
 * lock and signals changed; waitOutput, findOutput and outputOf look at that same buffer. Ending a
 * child goes through reap, which stores the waitpid status once, and then joinReader, which gives
 * the reader time to collect the tail. The socket, file and hex helpers further down keep no state
 * of their own.
 */
#include "testsupport.h"

#include "child_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace hubtest {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative time-out as "wait forever": a deadline passed 5 ms
// ago must give 0, a single look, not -5.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Raw mode turns off echo and the rewriting of "\n" to "\r\n", so bytes pass through the terminal
// unchanged. An fd that is no terminal is left alone.
void makeRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
}

// Body of the reader thread. However it ends (stop, end of output or a read error), it sets eof
// and notifies, so a waiter in waitOutput or joinReader does not sit out its full time-out.
void readerLoop(Process *p) {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> g(p->lock);
      if (p->stop) {
        p->eof = true;
        p->changed.notify_all();
        return;
      }
    }
    pollfd pf{p->outFd, POLLIN, 0};
    // The 100 ms limit exists so that stop is looked at again even while the child prints nothing.
    if (poll(&pf, 1, 100) == 0) continue;
    ssize_t n = read(p->outFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Taken only after read has returned, so callers can look at out while this thread waits for
    // data.
    std::lock_guard<std::mutex> g(p->lock);
    if (n <= 0) {  // EIO once every writer has closed the terminal
      p->eof = true;
      p->changed.notify_all();
      return;
    }
    p->out.append(buf, static_cast<size_t>(n));
    p->changed.notify_all();
  }
}

// True once the child has ended and its status is stored. Later calls return early: after a
// successful waitpid the pid may be given to another process. With WNOHANG, false means it has not
// been collected yet; with options 0 the call blocks.
bool reap(Process &p, int options) {
  if (p.exited) return true;
  int st = 0;
  pid_t r = waitpid(p.pid, &st, options);
  if (r == p.pid) {
    guardForget(p.pid);
    p.exited = true;
    p.status = st;
    return true;
  }
  return false;
}

// Waits up to 2 s for the output to end, then tells the reader to stop and joins it. A second call
// does nothing, as the thread is no longer joinable.
void joinReader(Process &p) {
  if (!p.reader.joinable()) return;
  // Grandchildren may still hold the terminal; give them a moment, then stop.
  {
    std::unique_lock<std::mutex> g(p.lock);
    p.changed.wait_for(g, std::chrono::seconds(2), [&] { return p.eof; });
  }
  {
    std::lock_guard<std::mutex> g(p.lock);
    p.stop = true;
  }
  // Joined with the lock released, since the reader needs it to see stop.
  p.reader.join();
}

}  // namespace

std::string binaryDir() {
  const char *env = getenv("HUB_BINARY_DIR");
  // An empty HUB_BINARY_DIR counts as unset.
  if (env != nullptr && *env != '\0') return env;
#ifdef HUB_BINARY_DIR
  return HUB_BINARY_DIR;
#else
  return ".";
#endif
}

std::string programPath(std::string_view name) { return binaryDir() + "/bin/" + std::string(name); }
std::string ptyPreloadPath() { return binaryDir() + "/lib/libptyioctl.so"; }

Process::~Process() {
  // A child that isRunning has already reaped skips this with its reader still going; the next
  // block ends that thread. The descriptors are closed after the join because the reader polls
  // outFd.
  if (pid > 0 && !exited) stopProcess(*this, 1000);
  if (reader.joinable()) {
    {
      std::lock_guard<std::mutex> g(lock);
      stop = true;
    }
    reader.join();
  }
  if (outFd >= 0) close(outFd);
  if (inFd >= 0) close(inFd);
}

// Null means the setup or the fork failed. A program that cannot be executed still gives a
// Process: its output holds the "exec ..." line and its exit code is 127. argv[0] is used as a
// path, without a PATH search.
std::unique_ptr<Process> spawnProcess(const std::vector<std::string> &argv, const SpawnOptions &opt) {
  auto p = std::make_unique<Process>();
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return nullptr;
  const char *slaveName = ptsname(master);
  int slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    return nullptr;
  }
  makeRaw(slave);
  int inPipe[2] = {-1, -1};
  if (opt.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0) {
    close(master);
    close(slave);
    return nullptr;
  }

  // Environment and argument arrays are built before the fork: other reader threads may be
  // running, and allocating in the child of a threaded process can deadlock.
  std::vector<std::string> envStore;
  for (char **e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  auto setEnv = [&](const std::string &kv) {
    // The key keeps its "=", so "PATH=" does not match an entry "PATHS=x".
    std::string key = kv.substr(0, kv.find('=') + 1);
    for (auto &e : envStore)
      if (e.compare(0, key.size(), key) == 0) {
        e = kv;
        return;
      }
    envStore.push_back(kv);
  };
  if (opt.preloadPty) {
    setEnv("LD_PRELOAD=" + ptyPreloadPath());
    setEnv("ASAN_OPTIONS=verify_asan_link_order=0");
  }
  // Applied last, so a caller's LD_PRELOAD or ASAN_OPTIONS replaces the ones set above.
  for (const auto &kv : opt.env) setEnv(kv);
  std::vector<char *> envp;
  // Pointers are taken after the last setEnv, since a growing vector moves its strings.
  for (auto &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Read before the fork, as getpid in the child would give the child's own number.
  const pid_t self = getpid();
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    guardChild(self);  // own process group: stopProcess reaches shell grandchildren too
    int in = opt.stdinPipe ? inPipe[0] : open("/dev/null", O_RDONLY);
    // dup2 copies do not inherit close-on-exec, so 0, 1 and 2 survive execve while the originals
    // close.
    dup2(in, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    execve(argp[0], argp.data(), envp.data());
    dprintf(2, "exec %s: %s\n", argp[0], strerror(errno));
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  guardTrack(pid);
  // The master reports the end only when no slave is open any more, so a copy kept here would hold
  // back eof for good.
  close(slave);
  if (opt.stdinPipe) {
    close(inPipe[0]);
    p->inFd = inPipe[1];
  }
  p->pid = pid;
  p->outFd = master;
  // Started last, because the thread uses outFd at once. The raw pointer holds as long as it runs:
  // ~Process joins it.
  p->reader = std::thread(readerLoop, p.get());
  return p;
}

std::string outputOf(Process &p) {
  std::lock_guard<std::mutex> g(p.lock);
  return p.out;
}

size_t findOutput(Process &p, std::string_view text, size_t from) {
  std::lock_guard<std::mutex> g(p.lock);
  if (from > p.out.size()) return std::string::npos;
  size_t at = p.out.find(text, from);
  // The result can be passed as the next from: "up" in "hub up" is found at 4 and gives 6.
  return at == std::string::npos ? at : at + text.size();
}

bool waitOutput(Process &p, std::string_view text, int timeoutMs, size_t from) {
  std::unique_lock<std::mutex> g(p.lock);
  auto found = [&] { return from <= p.out.size() && p.out.find(text, from) != std::string::npos; };
  // eof ends the wait too, so a child that died early does not cost the whole time-out; found is
  // then asked once more for text in its last output.
  p.changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return found() || p.eof; });
  return found();
}

bool writeInput(Process &p, std::string_view text) {
  if (p.inFd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(p.inFd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take less than offered; the next round writes the rest.
    done += static_cast<size_t>(n);
  }
  return true;
}

bool waitExit(Process &p, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // A pidfd becomes readable when the child ends, which lets poll wait without spinning. Where the
  // kernel has no such call, the loop looks every 5 ms instead.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
  for (;;) {
    // Checked before the deadline, so a time-out of 0 still notices a child that has ended.
    if (reap(p, WNOHANG)) break;
    int left = msLeft(end);
    if (left == 0) break;
    if (pidfd >= 0) {
      pollfd pf{pidfd, POLLIN, 0};
      poll(&pf, 1, left);
    } else {
      usleep(5000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (p.exited) joinReader(p);
  return p.exited;
}

bool isRunning(Process &p) { return p.pid > 0 && !reap(p, WNOHANG); }

double cpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  double ns = 0;
  bool any = false;
  for (const auto &t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(t.path() / "schedstat");
    double v = 0;
    // The first field of schedstat is the thread's time on the CPU in nanoseconds. Threads with
    // 1.5e9 and 0.5e9 give 2 s; one that vanishes after the listing is skipped.
    if (in >> v) {
      ns += v;
      any = true;
    }
  }
  return any ? ns / 1e9 : -1;
}

int stopProcess(Process &p, int graceMs) {
  if (p.pid <= 0) return 0;
  if (!reap(p, WNOHANG)) {
    // A negative pid addresses the process group, which includes a shell's children; the second
    // kill reaches the child itself when no such group exists. A child already reaped gets no
    // signal.
    kill(-p.pid, SIGTERM);
    kill(p.pid, SIGTERM);
    if (!waitExit(p, graceMs)) {
      kill(-p.pid, SIGKILL);
      kill(p.pid, SIGKILL);
      // Blocks without a limit, which works because SIGKILL cannot be caught or ignored.
      reap(p, 0);
    }
  }
  joinReader(p);
  return p.status;
}

bool sanitizerClean(Process &p) {
  // Looks at the output so far; LeakSanitizer reports at exit, so ask after the process has ended.
  std::string out = outputOf(p);
  return out.find("ERROR: AddressSanitizer") == std::string::npos &&
         out.find("ERROR: LeakSanitizer") == std::string::npos && out.find("runtime error:") == std::string::npos;
}

PtyPair::~PtyPair() {
  if (master >= 0) close(master);
  if (slave >= 0) close(slave);
}

std::unique_ptr<PtyPair> openPtyPair() {
  auto pp = std::make_unique<PtyPair>();
  pp->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pp->master < 0 || grantpt(pp->master) != 0 || unlockpt(pp->master) != 0) return nullptr;
  pp->slavePath = ptsname(pp->master);
  pp->slave = open(pp->slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pp->slave < 0) return nullptr;
  makeRaw(pp->slave);
  return pp;
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hubtest.XXXXXX";
  // mkdtemp fills in the X's in place. On failure path stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(templ.data()) != nullptr) path = templ;
}

TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string patternBytes(size_t n, uint32_t state) {
  std::string s(n, '\0');
  for (char &c : s) {
    // Unsigned arithmetic wraps at 2^32. From state 1, x is 1103527590, x >> 16 is 0x41C6 and the
    // first byte C6.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return s;
}

int connectUnix(const std::string &path, int type) {
  sockaddr_un sa{};
  // The path and its terminating zero must both fit; a longer one is refused, not cut.
  if (path.size() >= sizeof sa.sun_path) return -1;
  int fd = socket(AF_UNIX, (type == 0 ? SOCK_SEQPACKET : type) | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool waitForSocket(const std::string &path, int timeoutMs, int type) {
  (void)type;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    if (msLeft(end) == 0) return false;
    usleep(10000);  // the socket appears once; a short poll is cheap and bounded
  }
}

int connectUnixRetry(const std::string &path, int timeoutMs, int type) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int fd = connectUnix(path, type);
    // Tries at least once, even with a time-out of 0, and retries after any failure, a missing
    // file included.
    if (fd >= 0 || msLeft(end) == 0) return fd;
    usleep(5000);  // bound but not yet listening
  }
}

int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = -1;
  // sin_port is still 0 here, which asks the kernel to pick a free port; getsockname then tells
  // which.
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

ssize_t readFor(int fd, void *buf, size_t n, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, msLeft(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t got = read(fd, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

bool readExact(int fd, void *buf, size_t n, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto *p = static_cast<uint8_t *>(buf);
  size_t done = 0;
  while (done < n) {
    // All pieces share one deadline. On a time-out or an early end, the bytes already read are
    // gone from fd and lie in buf.
    ssize_t got = readFor(fd, p + done, n - done, msLeft(end));
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool recvMessage(int fd, std::vector<uint8_t> *msg, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, msLeft(end));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t buf[1024];
    // MSG_DONTWAIT keeps a readiness that proves false from blocking past the deadline. On false,
    // *msg is left as it was.
    ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    msg->assign(buf, buf + got);
    return true;
  }
}

bool sendMessage(int fd, const std::vector<uint8_t> &msg) {
  // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that ends the test.
  return send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
}

bool staysQuiet(int fd, int quietMs) {
  pollfd pf{fd, POLLIN, 0};
  return poll(&pf, 1, quietMs) == 0;
}

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  int nib = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    // Other characters are skipped even between two digits: "A A0" gives the single byte AA, and
    // the unpaired 0 is dropped.
    if (v < 0) continue;
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<uint8_t>(nib << 4 | v));
      nib = -1;
    }
  }
  return out;
}

std::string toHex(const std::vector<uint8_t> &bytes) {
  std::string s;
  // Room for a space, two digits and the terminating zero.
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace hubtest
