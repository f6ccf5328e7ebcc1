#include "bus_channel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "iot_msgq.h"
#include "morbex_log.h"

namespace {

constexpr int KEEPALIVE_S = 30;
// The longest the thread sleeps: libmosquitto's keepalive and retries want a look
// about once a second.
constexpr int LOOP_TIMEOUT_MS = 500;
constexpr int RETRY_FIRST_MS = 50;
constexpr int RETRY_MAX_MS = 2000;
constexpr int STOP_POLL_MS = 20;
constexpr int QOS = 1;

std::once_flag g_libInit;
std::atomic<uint64_t> g_dropped{0};
// The channel whose network thread this is (null on every other thread).
thread_local const bus_channel_t *t_ownChannel = nullptr;

static_assert(IOT_MSGQ_PENDING_MESSAGES < BUS_MID_SLOTS, "pending message ids must not share a slot");
static_assert(IOT_MSGQ_DATA_MAX + BUS_TOPIC_MAX <= UINT16_MAX, "a send's bytes fit its slot");

// A ring entry: this header, the topic and its NUL, the payload, padding to 8.
// length -1 marks the unused end of the ring before an entry that did not fit there.
struct ring_entry_t {
  uint32_t size;  // of the whole entry
  int32_t length;
};
constexpr uint32_t RING_ALIGN = 8;
constexpr uint32_t RING_ENTRY_MAX =
    (sizeof(ring_entry_t) + BUS_TOPIC_MAX + IOT_MSGQ_DATA_MAX + RING_ALIGN - 1) & ~(RING_ALIGN - 1);
static_assert((BUS_RING_BYTES & (BUS_RING_BYTES - 1)) == 0, "ring offsets wrap with the 32-bit counters");
static_assert(BUS_RING_BYTES >= 2 * RING_ENTRY_MAX, "the largest send fits the ring after any wasted end");
static_assert(sizeof(ring_entry_t) == RING_ALIGN, "a skip marker fits every end of the ring");

void describeUrl(const bus_url_t &url, char *buf, size_t size) {
  if (url.tcp) {
    std::snprintf(buf, size, "mqtt://%s:%d", url.host, url.port);
  } else {
    std::snprintf(buf, size, "unix:%s", url.host);
  }
}

// For MOSQ_ERR_ERRNO the cause is in errno, so call this before anything else can change it.
const char *describeError(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

void onConnect(mosquitto *mosq, void *obj, int rc) {
  auto *ch = static_cast<bus_channel_t *>(obj);
  if (rc != 0) {
    if (!ch->outageLogged) {
      morbex_print(1, "iot_msgq: broker refused %s queue %d: %s, retrying", ch->name, ch->id,
                   mosquitto_connack_string(rc));
      // Also keeps channelLoop from logging the same outage again when the refused connection
      // makes mosquitto_loop fail.
      ch->outageLogged = true;
    }
    return;
  }
  ch->outageLogged = false;
  // The delay starts over only once the broker has accepted the client. A connect call that
  // succeeds is not enough, as the broker may still refuse.
  ch->retryMs = RETRY_FIRST_MS;
  if (ch->filterCount == 0) {
    ch->ready.store(true);
    morbex_print(6, "iot_msgq: %s queue %d joined the bus", ch->name, ch->id);
    return;
  }
  // The persistent session keeps them too; asking again covers a broker that
  // lost its sessions.
  char *filters[BUS_FILTERS_MAX];
  for (int i = 0; i < ch->filterCount; ++i) {
    filters[i] = ch->filters[i];
  }
  // The answer is handled on this same thread by a later mosquitto_loop, so subscribeMid is set
  // before onSubscribe compares it.
  int src = mosquitto_subscribe_multiple(mosq, &ch->subscribeMid, ch->filterCount, filters, QOS, 0, nullptr);
  if (src != MOSQ_ERR_SUCCESS) {
    morbex_print(1, "iot_msgq: %s queue %d cannot subscribe: %s, reconnecting", ch->name, ch->id,
                 mosquitto_strerror(src));
    mosquitto_disconnect(mosq);
  }
}

void onSubscribe(mosquitto *, void *obj, int mid, int count, const int *granted) {
  auto *ch = static_cast<bus_channel_t *>(obj);
  if (mid != ch->subscribeMid) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    // Granted values 0 to 2 are QoS levels; a refusal comes as 128. One refused filter leaves
    // ready false although the connection stays up.
    if (granted[i] > 2) {
      morbex_print(1, "iot_msgq: broker refused subscription %s of %s queue %d", ch->filters[i], ch->name, ch->id);
      return;
    }
  }
  ch->ready.store(true);
  // Only now: a member that says it joined must already get what is sent to it.
  morbex_print(6, "iot_msgq: %s queue %d joined the bus", ch->name, ch->id);
}

// A sender waiting for room gives up once the broker is gone.
void wakeSenders(bus_channel_t *ch) {
  std::lock_guard<std::mutex> lock(ch->flowLock);
  if (ch->waiters > 0) {
    ch->room.notify_all();
  }
}

void onDisconnect(mosquitto *, void *obj, int) {
  auto *ch = static_cast<bus_channel_t *>(obj);
  ch->ready.store(false);
  wakeSenders(ch);
}

// Acknowledgements are summed while the thread reads and handed to the senders
// once per pass (applyAcks), not one lock per message.
void onPublish(mosquitto *, void *obj, int mid) {
  auto *ch = static_cast<bus_channel_t *>(obj);
  uint16_t &size = ch->sizeOfMid[static_cast<unsigned>(mid) % BUS_MID_SLOTS];
  ch->ackedBytes += size;
  size = 0;
  ++ch->acked;
}

// With clientLock and flowLock held.
void applyAcks(bus_channel_t *ch) {
  if (ch->acked == 0) {
    return;
  }
  ch->pendingBytes -= ch->ackedBytes;
  ch->pending = std::max(0, ch->pending - ch->acked);
  ch->acked = 0;
  ch->ackedBytes = 0;
  ch->stuck = false;
  if (ch->waiters > 0) {
    ch->room.notify_all();
  }
}

// With flowLock held.
bool hasRoom(const bus_channel_t *ch, int bytes) {
  return ch->pending < IOT_MSGQ_PENDING_MESSAGES && ch->pendingBytes + bytes <= IOT_MSGQ_PENDING_BYTES;
}

// With flowLock held: room for bytes more, after waiting for the broker's
// acknowledgements when it is connected, not stuck, and the caller is not the
// channel's own thread (which is the one that would hear them).
bool waitForRoom(bus_channel_t *ch, std::unique_lock<std::mutex> &lock, int bytes) {
  if (hasRoom(ch, bytes)) {
    return true;
  }
  if (ch->stuck || !ch->ready.load() || t_ownChannel == ch) {
    return false;
  }
  ++ch->waiters;
  const bool got = ch->room.wait_for(lock, std::chrono::milliseconds(IOT_MSGQ_SEND_WAIT_MS),
                                     [&] { return hasRoom(ch, bytes) || !ch->ready.load() || ch->stop.load(); });
  --ch->waiters;
  if (!got || !hasRoom(ch, bytes)) {
    ch->stuck = ch->ready.load();  // connected, yet nothing acknowledged for that long
    return false;
  }
  return true;
}

uint32_t entrySize(size_t topicLength, int length) {
  const size_t raw = sizeof(ring_entry_t) + topicLength + 1 + static_cast<size_t>(length);
  return static_cast<uint32_t>((raw + RING_ALIGN - 1) & ~static_cast<size_t>(RING_ALIGN - 1));
}

// With flowLock held: the ring bytes an entry of size takes at the tail, with the
// end it may have to skip.
uint32_t ringNeed(const bus_channel_t *ch, uint32_t size) {
  const uint32_t toEnd = BUS_RING_BYTES - ch->ringTail % BUS_RING_BYTES;
  return toEnd < size ? toEnd + size : size;
}

bool ringFits(const bus_channel_t *ch, uint32_t size) {
  return ch->ringTail - ch->ringHead + ringNeed(ch, size) <= BUS_RING_BYTES;
}

// With flowLock held: room in the ring, after waiting for the channel's thread to
// take what is there. It always does, unless it is stuck in a connection attempt.
bool waitForRing(bus_channel_t *ch, std::unique_lock<std::mutex> &lock, uint32_t size) {
  if (ringFits(ch, size)) {
    return true;
  }
  ++ch->waiters;
  const bool got = ch->room.wait_for(lock, std::chrono::milliseconds(IOT_MSGQ_SEND_WAIT_MS),
                                     [&] { return ringFits(ch, size) || ch->stop.load(); });
  --ch->waiters;
  return got && ringFits(ch, size);
}

// With flowLock held, after ringFits.
void ringPut(bus_channel_t *ch, uint32_t size, const char *topic, size_t topicLength, const void *payload, int length) {
  const uint32_t toEnd = BUS_RING_BYTES - ch->ringTail % BUS_RING_BYTES;
  if (toEnd < size) {
    const ring_entry_t skip = {toEnd, -1};
    std::memcpy(ch->ring + ch->ringTail % BUS_RING_BYTES, &skip, sizeof skip);
    ch->ringTail += toEnd;
  }
  unsigned char *at = ch->ring + ch->ringTail % BUS_RING_BYTES;
  const ring_entry_t head = {size, length};
  std::memcpy(at, &head, sizeof head);
  std::memcpy(at + sizeof head, topic, topicLength + 1);
  if (length > 0) {
    std::memcpy(at + sizeof head + topicLength + 1, payload, static_cast<size_t>(length));
  }
  ch->ringTail += size;
}

void wake(bus_channel_t *ch) {
  const uint64_t one = 1;
  if (write(ch->wakeFd, &one, sizeof one) < 0 && errno != EAGAIN) {
    morbex_print(1, "iot_msgq: cannot wake the %s queue %d thread: %s", ch->name, ch->id, std::strerror(errno));
  }
}

// With clientLock held: hand one send to the client. Without a connection libmosquitto
// keeps a QoS 1 message and sends it once the broker is back; so it does when the
// socket fails under the write (the next read reports the loss). A send it
// refuses is logged and no longer pending.
void publishNow(bus_channel_t *ch, const char *topic, const void *payload, int length, int bytes) {
  int mid = 0;
  const int rc = mosquitto_publish(ch->mosq, &mid, topic, length, payload, QOS, false);
  if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
    ch->sizeOfMid[static_cast<unsigned>(mid) % BUS_MID_SLOTS] = static_cast<uint16_t>(bytes);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(ch->flowLock);
    ch->pendingBytes -= bytes;
    --ch->pending;
    if (ch->waiters > 0) {
      ch->room.notify_all();
    }
  }
  morbex_print(1, "iot_msgq: send to %s failed: %s", topic, describeError(rc));
}

// With clientLock held: publish every send the ring holds, in order, then free their
// bytes (and what the broker acknowledged meanwhile) in one go.
void drainRing(bus_channel_t *ch) {
  uint32_t head = 0;
  uint32_t tail = 0;
  {
    std::lock_guard<std::mutex> lock(ch->flowLock);
    applyAcks(ch);
    ch->woken = false;
    head = ch->ringHead;
    tail = ch->ringTail;
  }
  if (head == tail) {
    return;
  }
  while (head != tail) {
    const unsigned char *at = ch->ring + head % BUS_RING_BYTES;
    ring_entry_t entry;
    std::memcpy(&entry, at, sizeof entry);
    if (entry.length >= 0) {
      const char *topic = reinterpret_cast<const char *>(at + sizeof entry);
      const size_t topicLength = std::strlen(topic);
      publishNow(ch, topic, at + sizeof entry + topicLength + 1, entry.length,
                 entry.length + static_cast<int>(topicLength));
    }
    head += entry.size;
  }
  std::lock_guard<std::mutex> lock(ch->flowLock);
  ch->ringHead = head;
  applyAcks(ch);
  if (ch->waiters > 0) {
    ch->room.notify_all();
  }
}

// Network thread: poll with the client free for a sender to publish on directly.
int pollFree(bus_channel_t *ch, pollfd *fds, int count, int ms) {
  ch->clientLock.unlock();
  const int n = poll(fds, static_cast<nfds_t>(count), ms);
  const int error = errno;
  ch->clientLock.lock();
  errno = error;
  return n;
}

// Network thread: clears the wake count. EAGAIN is fine: a send that published
// directly, or an earlier look at the ring, took it first.
void takeWake(bus_channel_t *ch) {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(ch->wakeFd, &count, sizeof count);
}

// Network thread: wait up to ms for a wake, then take what the ring holds.
void waitForWake(bus_channel_t *ch, int ms) {
  pollfd fd = {ch->wakeFd, POLLIN, 0};
  if (pollFree(ch, &fd, 1, ms) > 0) {
    takeWake(ch);
  }
  drainRing(ch);
}

// Sleep ms, publishing what senders hand over meanwhile (libmosquitto keeps it
// until the broker is back) and waking early when the channel is told to stop.
void pauseDraining(bus_channel_t *ch, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ch->stop.load()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      return;
    }
    waitForWake(ch, static_cast<int>(left));
  }
}

void onMessage(mosquitto *, void *obj, const mosquitto_message *msg) {
  auto *ch = static_cast<bus_channel_t *>(obj);
  // Members never retain; a retained copy left by hand would come again with
  // every subscription, that is after every reconnect.
  if (msg->retain) {
    morbex_print(2, "iot_msgq: %s queue %d ignored a retained message on \"%s\"", ch->name, ch->id, msg->topic);
    return;
  }
  bus_topic_t topic;
  if (bus_topic_parse(msg->topic, &topic) != 0) {
    morbex_print(2, "iot_msgq: %s queue %d dropped a message on foreign topic \"%s\"", ch->name, ch->id, msg->topic);
    return;
  }
  // Runs on the channel's thread and holds up its network traffic meanwhile. libmosquitto frees
  // the payload after the callback, so deliver must copy what it wants to keep.
  ch->deliver(ch, topic, static_cast<const unsigned char *>(msg->payload), msg->payloadlen);
}

void retryLater(bus_channel_t *ch) {
  pauseDraining(ch, ch->retryMs);
  ch->retryMs = std::min(ch->retryMs * 2, RETRY_MAX_MS);
}

// One turn of the connected loop: wait for the broker's bytes, room to write or a
// wake, then read every packet that came, publish what the ring holds and write
// what the client queued. A libmosquitto error code; success while connected.
int serve(bus_channel_t *ch) {
  const int sock = mosquitto_socket(ch->mosq);
  if (sock < 0) {
    return MOSQ_ERR_NO_CONN;
  }
  pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(ch->mosq) ? POLLOUT : 0)), 0},
                   {ch->wakeFd, POLLIN, 0}};
  if (pollFree(ch, fds, 2, LOOP_TIMEOUT_MS) < 0 && errno != EINTR) {
    return MOSQ_ERR_ERRNO;
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
    rc = mosquitto_loop_read(ch->mosq, 1);
  }
  if (fds[1].revents & POLLIN) {
    takeWake(ch);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    drainRing(ch);
    if (mosquitto_want_write(ch->mosq)) {
      rc = mosquitto_loop_write(ch->mosq, 1);
    }
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_loop_misc(ch->mosq);
  }
  return rc;
}

void *channelLoop(void *arg) {
  auto *ch = static_cast<bus_channel_t *>(arg);
  t_ownChannel = ch;
  std::lock_guard<std::mutex> client(ch->clientLock);  // let go only while it waits
  char where[BUS_HOST_MAX + 16];
  describeUrl(ch->url, where, sizeof where);
  ch->retryMs = RETRY_FIRST_MS;
  bool connected = false;
  while (!ch->stop.load()) {
    if (!connected) {
      int rc = mosquitto_connect(ch->mosq, ch->url.host, ch->url.port, KEEPALIVE_S);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!ch->outageLogged) {
          morbex_print(2, "iot_msgq: bus %s not reachable for %s queue %d (%s), retrying", where, ch->name, ch->id,
                       describeError(rc));
          ch->outageLogged = true;
        }
        retryLater(ch);
        continue;
      }
      connected = true;
    }
    int rc = serve(ch);
    if (rc != MOSQ_ERR_SUCCESS) {
      connected = false;
      ch->ready.store(false);
      if (ch->stop.load()) {
        break;
      }
      if (!ch->outageLogged) {
        morbex_print(2, "iot_msgq: %s queue %d lost the bus %s (%s), reconnecting", ch->name, ch->id, where,
                     describeError(rc));
        ch->outageLogged = true;
      }
      retryLater(ch);
    }
  }
  // What was accepted meanwhile goes to the client; the goodbye is written at once.
  drainRing(ch);
  if (connected) {
    mosquitto_disconnect(ch->mosq);
  }
  return nullptr;
}

}  // namespace

bool bus_channel_is_open(const bus_channel_t *ch) { return ch->mosq != nullptr; }

int bus_channel_open(bus_channel_t *ch, const bus_url_t &url, const char *clientId) {
  std::call_once(g_libInit, [] { mosquitto_lib_init(); });
  // Persistent session: the broker keeps subscriptions and queued messages
  // while the member is away.
  mosquitto *mosq = mosquitto_new(clientId, false, ch);
  if (!mosq) {
    morbex_print(1, "iot_msgq: cannot create bus client %s: %s", clientId, std::strerror(errno));
    return -1;
  }
  ch->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ch->wakeFd < 0) {
    morbex_print(1, "iot_msgq: cannot make the %s queue's wake descriptor: %s", ch->name, std::strerror(errno));
    mosquitto_destroy(mosq);
    return -1;
  }
  // Unthreaded: only the channel's thread calls the client, and what it publishes
  // is written at once.
  if (url.tcp) {
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  }
  mosquitto_connect_callback_set(mosq, onConnect);
  mosquitto_subscribe_callback_set(mosq, onSubscribe);
  mosquitto_disconnect_callback_set(mosq, onDisconnect);
  mosquitto_publish_callback_set(mosq, onPublish);
  mosquitto_message_callback_set(mosq, onMessage);

  ch->url = url;
  ch->mosq = mosq;
  ch->stop.store(false);
  ch->ready.store(false);
  {
    std::lock_guard<std::mutex> lock(ch->flowLock);
    ch->pending = 0;
    ch->pendingBytes = 0;
    ch->stuck = false;
    ch->droppedRun = 0;
    ch->ringHead = 0;
    ch->ringTail = 0;
    ch->woken = false;
    ch->acked = 0;
    ch->ackedBytes = 0;
    std::fill(std::begin(ch->sizeOfMid), std::end(ch->sizeOfMid), uint16_t{0});
  }
  ch->outageLogged = false;
  int rc = pthread_create(&ch->thread, nullptr, channelLoop, ch);
  if (rc != 0) {
    morbex_print(1, "iot_msgq: cannot start the %s queue thread: %s", ch->name, std::strerror(rc));
    mosquitto_destroy(mosq);
    ch->mosq = nullptr;
    ::close(ch->wakeFd);
    ch->wakeFd = -1;
    return -1;
  }
  ch->threadRunning = true;
  return 0;
}

int bus_channel_publish(bus_channel_t *ch, int32_t dest, int32_t kind, const void *payload, int length) {
  char topic[BUS_TOPIC_MAX];
  if (bus_topic_format(topic, sizeof topic, dest, kind, ch->id) < 0) {
    morbex_print(1, "iot_msgq: refused send to queue %d: bad queue id or kind %d", dest, kind);
    return -1;
  }
  const size_t topicLength = std::strlen(topic);
  const int bytes = length + static_cast<int>(topicLength);
  // The channel's own thread publishes at once; every other one goes through the ring.
  const bool own = t_ownChannel == ch;
  const uint32_t size = entrySize(topicLength, length);
  std::unique_lock<std::mutex> lock(ch->flowLock);
  if (own) {
    applyAcks(ch);  // what the thread heard so far, before its own send looks for room
  }
  if (!waitForRoom(ch, lock, bytes) || (!own && !waitForRing(ch, lock, size))) {
    g_dropped.fetch_add(1);
    const bool first = ch->droppedRun++ == 0;
    const long long heldBytes = ch->pendingBytes;
    const int held = ch->pending;
    lock.unlock();  // the log line is not written with the acknowledgements held up
    if (first) {
      morbex_print(1,
                   "iot_msgq: dropping sends to the broker from %s queue %d (first: to %s): %lld bytes in %d messages "
                   "wait (bound %d bytes, %d messages), %s",
                   ch->name, ch->id, topic, heldBytes, held, IOT_MSGQ_PENDING_BYTES, IOT_MSGQ_PENDING_MESSAGES,
                   ch->ready.load() ? "the broker takes none" : "the broker is away");
    }
    return -1;
  }
  ch->pendingBytes += bytes;
  ++ch->pending;
  const unsigned long long run = ch->droppedRun;
  ch->droppedRun = 0;
  // A sender that finds the client free (its thread waiting) publishes itself:
  // no wake, no second thread on the way. Otherwise the ring takes it.
  const bool direct = own || (!ch->stop.load() && ch->clientLock.try_lock());
  bool signal = false;
  if (!direct) {
    ringPut(ch, size, topic, topicLength, payload, length);
    signal = !ch->woken;  // one wake per batch the thread takes
    ch->woken = true;
  }
  lock.unlock();
  if (direct) {
    drainRing(ch);  // what went to the ring before goes first
    publishNow(ch, topic, payload, length, bytes);
    if (!own) {
      signal = mosquitto_want_write(ch->mosq);  // the rest waits for the socket: the thread watches it
      ch->clientLock.unlock();
    }
  }
  if (signal) {
    wake(ch);
  }
  if (run > 0) {
    morbex_print(1, "iot_msgq: %s queue %d dropped %llu sends until now (%llu in all since start)", ch->name, ch->id,
                 run, static_cast<unsigned long long>(g_dropped.load()));
  }
  return 0;
}

uint64_t bus_channel_dropped() { return g_dropped.load(); }

namespace {

int pendingNow(bus_channel_t *ch) {
  std::lock_guard<std::mutex> lock(ch->flowLock);
  return ch->pending;
}

}  // namespace

void bus_channel_close(bus_channel_t *ch, int lingerMs) {
  if (!ch->mosq) {
    return;
  }
  for (int waited = 0; waited < lingerMs && ch->ready.load() && pendingNow(ch) > 0; waited += STOP_POLL_MS / 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS / 4));
  }
  ch->stop.store(true);
  wakeSenders(ch);
  wake(ch);  // the thread says goodbye to the broker itself
  if (ch->threadRunning) {
    pthread_join(ch->thread, nullptr);
    ch->threadRunning = false;
  }
  mosquitto_destroy(ch->mosq);
  ch->mosq = nullptr;
  ::close(ch->wakeFd);
  ch->wakeFd = -1;
  ch->ready.store(false);
  ch->id = -1;
}
