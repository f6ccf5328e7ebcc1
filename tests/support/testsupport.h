// Test support for tests that run real processes: spawn a program with its
// output captured, stop it, open a pseudo-terminal pair, wait for a UNIX socket
// to accept, find a free TCP port, read with a deadline, make a temporary folder.
//
// Every wait takes a time-out in milliseconds and returns false (or -1) when it
// runs out; nothing here asserts, so callers phrase their own expectations.
// Output is captured through a pseudo-terminal so that programs writing through
// stdio flush per line, as they do on a console. Time-outs are meant to be
// generous: tests must pass on a loaded 2-core machine.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hubtest {

// Paths of the build tree: HUB_BINARY_DIR from the environment (set by CTest),
// else the value compiled into this library.
std::string binaryDir();
std::string programPath(std::string_view name);  // <build>/bin/<name>
std::string ptyPreloadPath();                    // <build>/lib/libptyioctl.so

struct SpawnOptions {
  std::vector<std::string> env;  // extra "NAME=value" entries
  bool preloadPty = false;       // load the pty ioctl preload library
  bool stdinPipe = false;        // give the child a pipe on stdin (writeInput)
};

// A running child. Output (stdout and stderr together) is collected by a reader
// thread; waitOutput wakes as soon as the text appears.
struct Process {
  pid_t pid = -1;
  int inFd = -1;   // write end of the child's stdin, if requested
  int outFd = -1;  // master side of the capture terminal
  bool exited = false;
  int status = 0;  // waitpid status once exited
  std::thread reader;
  std::mutex lock;
  std::condition_variable changed;
  std::string out;
  bool eof = false;
  bool stop = false;  // asks the reader thread to end
  ~Process();
};

std::unique_ptr<Process> spawnProcess(const std::vector<std::string> &argv, const SpawnOptions &opt = {});
// Output so far.
std::string outputOf(Process &p);
// True once the output, from byte offset from on, contains text.
bool waitOutput(Process &p, std::string_view text, int timeoutMs, size_t from = 0);
// Position just behind the first occurrence of text at or after from, or npos.
size_t findOutput(Process &p, std::string_view text, size_t from = 0);
bool writeInput(Process &p, std::string_view text);
// Waits for the child to end by itself; true if it did (status in p.status).
bool waitExit(Process &p, int timeoutMs);
bool isRunning(Process &p);
// CPU time of every thread of process pid so far, in seconds (the schedulers'
// nanosecond counters, /proc/PID/task/*/schedstat); -1 when pid is gone.
double cpuSeconds(pid_t pid);
// SIGTERM, then SIGKILL after graceMs; reaps the child and its output. Returns
// the waitpid status.
int stopProcess(Process &p, int graceMs = 3000);
// True if the output holds no sanitizer report.
bool sanitizerClean(Process &p);

// A pseudo-terminal pair in raw mode. The slave stays open here too, so the
// master never sees a hang-up while the program under test reopens it.
struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slavePath;
  ~PtyPair();
};
std::unique_ptr<PtyPair> openPtyPair();

// A fresh folder under TMPDIR (or /tmp), removed with its contents at the end.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

// A whole file's bytes ("" when it cannot be read); writeFile replaces the file.
std::string readFile(const std::string &path);
bool writeFile(const std::string &path, const std::string &bytes);
// n bytes of a fixed pseudo-random sequence from state: x = x * 1103515245 + 12345,
// each byte x >> 16.
std::string patternBytes(size_t n, uint32_t state);

// Waits until a UNIX-domain socket file exists at path. It does not connect, so
// a server that numbers its clients sees no extra one.
bool waitForSocket(const std::string &path, int timeoutMs, int type = 0 /* SOCK_SEQPACKET */);
// connectUnix, retried while the socket is bound but not yet listening.
int connectUnixRetry(const std::string &path, int timeoutMs, int type = 0 /* SOCK_SEQPACKET */);
// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();
int connectUnix(const std::string &path, int type = 0 /* SOCK_SEQPACKET */);
int connectTcp(int port);

// One read of up to n bytes once fd is readable; 0 at end of file, -1 on time-out
// or error.
ssize_t readFor(int fd, void *buf, size_t n, int timeoutMs);
// Reads exactly n bytes within the time-out.
bool readExact(int fd, void *buf, size_t n, int timeoutMs);
// Receives one message (packet) as bytes; empty optional-like result: ok=false.
bool recvMessage(int fd, std::vector<uint8_t> *msg, int timeoutMs);
bool sendMessage(int fd, const std::vector<uint8_t> &msg);
// True if nothing arrives on fd within quietMs.
bool staysQuiet(int fd, int quietMs);

// Hex helpers for golden bytes: "AA 00 01" <-> bytes.
std::vector<uint8_t> fromHex(std::string_view hex);
std::string toHex(const std::vector<uint8_t> &bytes);

}  // namespace hubtest
