/*
 * Builds the environment for the bridge's end-to-end tests and gives them the means to drive and
 * watch it. startEnv brings up one or two brokers, an HTTP server and the bus probes, and only
 * then the hub namespace in which coprocsim and cobridge run. Tests act through publish and
 * control and observe through probe messages and the hub's output. Most waiting helpers compare
 * totals: the count is taken before the action and a larger one awaited, so older messages cannot
 * satisfy the wait. Env owns everything started, and its destructor also clears up after a partial
 * start.
 */
#include "bridge_env.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <thread>

namespace bridgetest {

namespace {

using Clock = std::chrono::steady_clock;

// The environment variable wins over the compiled-in path. With that path defined, an empty
// variable counts as unset; without it, only an unset variable falls back, to the current
// directory.
std::string sourceDir() {
  const char *env = getenv("HUB_SOURCE_DIR");
#ifdef HUB_SOURCE_DIR
  return env != nullptr && *env != '\0' ? env : HUB_SOURCE_DIR;
#else
  return env != nullptr ? env : ".";
#endif
}

// Never negative: a deadline that passed 30 ms ago gives 0, so the next wait gets a zero timeout.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// When startEnv gives up it destroys the Env and env.error with it, so the line on stderr is what
// remains of the reason.
bool fail(Env &env, const std::string &why) {
  env.error = why;
  fprintf(stderr, "bridge env: %s\n", why.c_str());
  return false;
}

// coprocsim first, cobridge once the pty's link file is there, so the first
// bring-up finds the device (a bring-up without it is retried on the next tick).
const char *LAUNCH =
    "\"$COPROCSIM\" \"$@\" & "
    "while [ ! -s /tmp/esps0.link ]; do sleep 0.02; done; "
    "exec \"$COBRIDGE\"";

// cobridge without a device; coprocsim once the test makes the start file.
const char *LAUNCH_LATE =
    "\"$COBRIDGE\" & "
    "while [ ! -e /tmp/start-coprocsim ]; do sleep 0.02; done; "
    "exec \"$COPROCSIM\" \"$@\"";

}  // namespace

// The hub stops first because its programs are clients of the brokers and the HTTP server; the
// probes close before the brokers they are connected to. Each step checks that its part exists,
// since startEnv can return after any of them.
Env::~Env() {
  if (hub) {
    hubtest::stopProcess(*hub);
  }
  for (hub_bus_probe_t *p : {up, raw, cloud, state, pub, cloudPub}) {
    if (p != nullptr) {
      hub_bus_probe_close(p);
    }
  }
  http.reset();
  if (brokerUp) {
    hub_broker_destroy(&broker);
  }
  if (cloudBrokerUp) {
    hub_broker_destroy(&cloudBroker);
  }
}

const hub_broker_t &cloudBrokerOf(const Env &env) { return env.cloudBrokerUp ? env.cloudBroker : env.broker; }

std::unique_ptr<Env> startEnv(const EnvOptions &opt) {
  auto env = std::make_unique<Env>();
  if (hub_broker_start(&env->broker, nullptr) != 0) {
    fail(*env, "broker did not start");
    return nullptr;
  }
  env->brokerUp = true;
  if (opt.separateCloud) {
    // The fixture points HUB_BUS_URL at the broker it starts: the hub's is set again.
    if (hub_broker_start(&env->cloudBroker, nullptr) != 0) {
      fail(*env, "cloud broker did not start");
      return nullptr;
    }
    env->cloudBrokerUp = true;
    setenv("HUB_BUS_URL", env->broker.url, 1);
  }
  const hub_broker_t &cloudBroker = cloudBrokerOf(*env);
  std::string why;
  env->http = hubtest::startHttpServer(env->www.path, 15000, &why);
  if (!env->http) {
    fail(*env, "HTTP server: " + why);
    return nullptr;
  }
  // The probes are open before the hub is spawned, so that messages from its start, such as the
  // first version request, are not missed.
  env->up = hub_bus_probe_open(&env->broker, "hub/q/9/#");
  env->raw = hub_bus_probe_open(&env->broker, "hub/q/12/#");
  env->cloud = hub_bus_probe_open(&cloudBroker, TOPIC_CLOUD_UP);
  env->state = hub_bus_probe_open(&cloudBroker, "sim/coproc/state");
  env->pub = hub_bus_probe_open(&env->broker, nullptr);
  env->cloudPub = opt.separateCloud ? hub_bus_probe_open(&cloudBroker, nullptr) : nullptr;
  // A null cloudPub is an error only with a separate cloud broker; otherwise it is null on purpose
  // and publish uses pub.
  if (!env->up || !env->raw || !env->cloud || !env->state || !env->pub || (opt.separateCloud && !env->cloudPub)) {
    fail(*env, "bus probes did not connect");
    return nullptr;
  }

  // In sh -c the word after the script becomes $0, so the closing "sh" fills that place and
  // coprocArgs arrive as "$@", which the launch script hands to coprocsim.
  std::vector<std::string> argv = {sourceDir() + "/sim/ns/hubns.sh",      "--root", env->root.path, "--bin",
                                   sourceDir() + "/sim/coproc/bin",       "--",     "/bin/sh",      "-c",
                                   opt.coprocLate ? LAUNCH_LATE : LAUNCH, "sh"};
  for (const std::string &a : opt.coprocArgs) {
    argv.push_back(a);
  }
  hubtest::SpawnOptions so;
  // With a single broker both URLs are the same. COPROCSIM and COBRIDGE are the variables the
  // launch scripts expand to start the programs.
  so.env = {"HUB_CLOUD_URL=" + std::string(cloudBroker.url), "HUB_BUS_URL=" + std::string(env->broker.url),
            "HUB_TIME_SCALE=" + std::to_string(opt.timeScale), "COPROCSIM=" + hubtest::programPath("coprocsim"),
            "COBRIDGE=" + hubtest::programPath("cobridge")};
  so.env.insert(so.env.end(), opt.env.begin(), opt.env.end());
  env->hub = hubtest::spawnProcess(argv, so);
  if (!env->hub) {
    fail(*env, "cannot start hubns.sh");
    return nullptr;
  }
  // The failed bring-up has to be seen before the start file is made; the other way round, the
  // device could appear in time for the first attempt and the late case would not be tested.
  if (opt.coprocLate) {
    if (!hubtest::waitOutput(*env->hub, "cobridge init fail", WAIT_MS)) {
      fail(*env, "cobridge did not fail its first bring-up: " + hubtest::outputOf(*env->hub));
      return nullptr;
    }
    // The namespace's /tmp is the root's tmp folder.
    std::ofstream(env->root.file("tmp/start-coprocsim")) << "";
  }
  if (!hubtest::waitOutput(*env->hub, "coprocsim: cloud connected", WAIT_MS)) {
    fail(*env, "coprocsim did not reach the cloud: " + hubtest::outputOf(*env->hub));
    return nullptr;
  }
  if (opt.waitReady) {
    // The wait is for one message of whatever method on queue 9, so the version request must be
    // among those that have come by then.
    auto msgs = waitMessages(env->up, 1);
    if (countMethod(msgs, "versionReq") < 1) {
      fail(*env, "no version request from cobridge: " + hubtest::outputOf(*env->hub));
      return nullptr;
    }
  }
  return env;
}

// The process is stopped before the sanitizer check because some reports, such as leaks, are
// written only at exit. env.hub stays set, so the destructor calls stopProcess on it again.
bool stopHub(Env &env) {
  if (!env.hub) {
    return true;
  }
  hubtest::stopProcess(*env.hub);
  return hubtest::sanitizerClean(*env.hub);
}

// Topics under cloud/ and sim/ belong to the cloud's broker and go through cloudPub when there is
// one. With a single broker everything goes through pub.
bool publish(Env &env, const std::string &topic, const std::string &payload) {
  const bool cloudTopic = topic.rfind("cloud/", 0) == 0 || topic.rfind("sim/", 0) == 0;
  return hub_bus_probe_publish(cloudTopic && env.cloudPub != nullptr ? env.cloudPub : env.pub, topic, payload) == 0;
}

// Building the string from iterators keeps zero bytes, which a C string would end at.
bool publishBytes(Env &env, const std::string &topic, const std::vector<uint8_t> &bytes) {
  return publish(env, topic, std::string(bytes.begin(), bytes.end()));
}

// Returns once coprocsim has logged this very command once more than before. If the same line was
// already there twice, it waits for the third. env.hub must be set.
bool control(Env &env, const std::string &what, const std::string &payload) {
  const std::string line = "coprocsim: control " + what + " " + payload;
  const int before = countOutput(*env.hub, line);
  return publish(env, "sim/coproc/" + what, payload) && waitOutputCount(*env.hub, line, before + 1);
}

// Callers treat count as a total and not as a number of new messages: they take the size from
// messagesNow and ask for one more.
std::vector<hub_bus_message_t> waitMessages(hub_bus_probe_t *p, size_t count, int timeoutMs) {
  return hub_bus_probe_wait(p, count, timeoutMs);
}

std::vector<hub_bus_message_t> messagesNow(hub_bus_probe_t *p) { return hub_bus_probe_wait(p, 0, 0); }

// Looks for the compact spelling without a space after the colon, and counts a message once
// however often the text occurs in it.
size_t countMethod(const std::vector<hub_bus_message_t> &msgs, const std::string &method) {
  const std::string key = "\"method\":\"" + method + "\"";
  size_t n = 0;
  for (const auto &m : msgs) {
    n += m.payload.find(key) != std::string::npos;
  }
  return n;
}

// Returns an empty string when the request cannot be published or no new state arrives in time;
// statValue then gives -1.
std::string coprocStats(Env &env) {
  const size_t before = messagesNow(env.state).size();
  if (!publish(env, "sim/coproc/stats", "")) {
    return "";
  }
  auto msgs = waitMessages(env.state, before + 1);
  return msgs.size() > before ? msgs.back().payload : "";
}

// Takes the first place where the quoted name is followed by a colon, at whatever depth. For
// {"otherUp":12,"x":1} and otherUp, atoll stops at the comma and gives 12; a missing name gives
// -1.
long long statValue(const std::string &json, const std::string &name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  return at == std::string::npos ? -1 : atoll(json.c_str() + at + key.size());
}

// Relies on findOutput returning a position beyond the match; with the match's own start the loop
// would find the same text for ever.
int countOutput(hubtest::Process &p, const std::string &text) {
  int n = 0;
  size_t at = 0;
  while ((at = hubtest::findOutput(p, text, at)) != std::string::npos) {
    ++n;
  }
  return n;
}

// All n waits share one deadline, so timeoutMs bounds the whole call. Moving past each match makes
// the next wait look for a further occurrence; n of 0 succeeds at once.
bool waitOutputCount(hubtest::Process &p, const std::string &text, int n, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t at = 0;
  for (int i = 0; i < n; ++i) {
    if (!hubtest::waitOutput(p, text, msLeft(end), at)) {
      return false;
    }
    at = hubtest::findOutput(p, text, at);
  }
  return true;
}

// Waits until coprocsim has sent count more heartbeats than it had at the call.
bool waitHeartbeats(Env &env, long long count) {
  const long long start = statValue(coprocStats(env), "otherUp");
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS * 2);
  while (std::chrono::steady_clock::now() < end) {
    if (statValue(coprocStats(env), "otherUp") >= start + count) {
      return true;
    }
    // Asked again as beats go by; the answer is an event, not a guess.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

size_t versionRequests(Env &env) { return countMethod(messagesNow(env.up), "versionReq"); }

// Waits for the n-th version request on queue 9.
bool waitVersionRequests(Env &env, size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  while (std::chrono::steady_clock::now() < end) {
    // Taken before the check: a message that arrives between the two already makes up have + 1, so
    // the wait below returns at once and it is not overlooked.
    size_t have = messagesNow(env.up).size();
    if (versionRequests(env) >= n) {
      return true;
    }
    waitMessages(env.up, have + 1, 500);
  }
  return versionRequests(env) >= n;
}

// Lays out a 26-byte header, with integers low byte first, then the URL and its terminating zero.
// A URL of 10 characters gives 37 bytes and 11 in the length field at offset 24. That field has 16
// bits, so url.size() + 1 must not exceed 65535. Bytes 3 to 11 stay zero.
std::vector<uint8_t> downloadRequest(uint32_t offset, uint32_t seq, uint16_t kind, uint16_t length,
                                     const std::string &url) {
  std::vector<uint8_t> r(26 + url.size() + 1, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) r[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) {
    r[at] = static_cast<uint8_t>(v);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  r[0] = 1;
  put16(1, 0xB028);
  put32(12, offset);
  put32(16, seq);
  put16(20, kind);
  put16(22, length);
  put16(24, static_cast<uint16_t>(url.size() + 1));
  memcpy(r.data() + 26, url.c_str(), url.size() + 1);
  return r;
}

Answer parseAnswer(const std::string &record) {
  Answer a;
  auto b = reinterpret_cast<const uint8_t *>(record.data());
  auto get32 = [&](size_t at) {
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
  };
  // The size test comes first so that no header byte is read from a shorter record. A mismatch
  // returns the Answer as constructed, without setting ok.
  if (record.size() < 24 || b[0] != 1 || b[1] != 0x28 || b[2] != 0xB0 || b[3] != 0) {
    return a;
  }
  a.ok = true;
  a.status = get32(4);
  a.offset = get32(8);
  a.total = get32(12);
  a.seq = get32(16);
  a.count = get32(20);
  // A record of exactly 24 bytes gives empty data. The count field is not compared with the data's
  // size, so that is left to the caller.
  a.data = record.substr(24);
  return a;
}

}  // namespace bridgetest
