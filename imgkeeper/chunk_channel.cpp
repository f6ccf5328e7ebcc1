// Fetch function and answer callback of the co-processor channel.
#include "chunk_channel.h"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "chunk_record.h"
#include "morbex_log.h"
#include "ota_control.h"
#include "task_loop.h"

namespace {

constexpr int kAttemptsMax = 30;
constexpr int kRestartEvery = 10;
constexpr int64_t kAnswerWaitMs = 2000;
constexpr int64_t kRestartPauseMs = 30000;

// Wait flag: idle, waiting, an answer arrived; filling = the callback is copying.
enum : int { WAIT_IDLE = 0, WAIT_WAITING = 1, WAIT_ARRIVED = 2, WAIT_FILLING = 3 };

chunk_header_t g_header;
std::atomic<int> g_wait{WAIT_IDLE};
std::atomic<uint32_t> g_expected{0};
std::atomic<uint32_t> g_expected_offset{0};
int g_received = 0;
uint32_t g_status = 0;
uint8_t g_recv[CHUNK_RECV_MAX];
sem_t g_sem;
bool g_sem_ok = false;

void wake_waiter() {
  if (g_sem_ok) {
    sem_post(&g_sem);
  }
}

void drain_sem() {
  while (sem_trywait(&g_sem) == 0) {}
}

timespec deadline_after(int64_t ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t real = zonekeeper_scale_ms(ms);
  ts.tv_sec += static_cast<time_t>(real / 1000);
  ts.tv_nsec += static_cast<long>(real % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Ends a wait: true when the answer arrived. An answer being copied in right now
// is waited for (its post follows); otherwise the wait is over.
bool settle_wait() {
  if (g_wait.load() == WAIT_ARRIVED) {
    return true;
  }
  int waiting = WAIT_WAITING;
  if (g_wait.compare_exchange_strong(waiting, WAIT_IDLE)) {
    return false;
  }
  if (waiting == WAIT_FILLING) {
    while (sem_wait(&g_sem) != 0 && errno == EINTR) {}
  }
  return g_wait.load() == WAIT_ARRIVED;
}

// One attempt: true when the answer arrived.
bool attempt(const uint8_t *request, int size) {
  drain_sem();
  g_wait.store(WAIT_IDLE);
  g_received = 0;
  g_status = 0;
  g_expected.store(chunk_header_sequence(&g_header));
  g_expected_offset.store(chunk_header_value(&g_header));
  // Waiting before the request leaves: an answer may come back before the send
  // returns. A refused send can still meet a late answer to an earlier attempt of
  // this very piece, which is the answer awaited.
  g_wait.store(WAIT_WAITING);
  if (iot_original_msgq_send_hex(request, size) != 0) {
    return settle_wait();
  }
  // Two seconds of hub time from now: whole wall-clock seconds would not scale.
  const timespec until = deadline_after(kAnswerWaitMs);
  while (sem_timedwait(&g_sem, &until) != 0 && errno == EINTR) {}
  return settle_wait();
}

}  // namespace

int ota_chunk_init() {
  ota_set_stop_wake(wake_waiter);
  if (sem_init(&g_sem, 0, 0) != 0) {
    std::printf("sem_init failed \n");
    return -1;
  }
  g_sem_ok = true;
  return 0;
}

int ota_chunk_reset() {
  std::memset(&g_header, 0, sizeof g_header);
  g_wait.store(WAIT_IDLE);
  g_expected.store(0);
  g_received = 0;
  if (g_sem_ok) {
    sem_destroy(&g_sem);
    g_sem_ok = false;
  }
  if (sem_init(&g_sem, 0, 0) != 0) {
    std::printf("sem_init failed \n");
    return -1;
  }
  g_sem_ok = true;
  return 0;
}

int ota_http_fetch_cb(const char *url, unsigned char *destination, uint32_t value, uint32_t /*unused*/, uint16_t length,
                      int kind) {
  uint16_t request_kind = 0;
  uint32_t sequence = chunk_header_sequence(&g_header);
  switch (kind) {
    case 0:
      request_kind = CHUNK_KIND_FIRST;
      sequence = 0;
      break;
    case 1:
      request_kind = CHUNK_KIND_NEXT;
      ++sequence;
      break;
    case 2:
      request_kind = CHUNK_KIND_LAST;
      ++sequence;
      break;
    default:
      return 0;
  }
  if (url == nullptr || destination == nullptr) {
    return 0;
  }
  // The staging buffer holds 4096 bytes and the request 485 URL characters: a call
  // asking for more is refused rather than cut.
  if (length > CHUNK_LENGTH_MAX) {
    morbex_print(1, "\nfetch of %u bytes refused, at most %d", static_cast<unsigned>(length), CHUNK_LENGTH_MAX);
    return 0;
  }
  const size_t url_len = strnlen(url, CHUNK_URL_MAX + 1);
  if (url_len > static_cast<size_t>(CHUNK_URL_MAX)) {
    morbex_print(1, "\nfetch refused: URL over %d characters", CHUNK_URL_MAX);
    return 0;
  }
  chunk_header_fill(&g_header, value, sequence, request_kind, length, static_cast<uint16_t>(url_len + 1));
  return ota_fetch_chunk(url, destination);
}

int ota_fetch_chunk(const char *url, unsigned char *destination) {
  uint8_t request[CHUNK_REQUEST_MAX];
  int size = chunk_request_build(&g_header, url, request);
  if (size < 0) {
    return 0;
  }
  int failures = 0;
  morbex_print(6, "resend cnt %d  \r\n", failures);
  while (!attempt(request, size)) {
    if (ota_stop_requested()) {
      return 0;
    }
    ++failures;
    if (failures >= kAttemptsMax) {
      return 0;
    }
    morbex_print(6, "resend cnt %d  \r\n", failures);
    if (failures % kRestartEvery == 0) {
      chunk_header_set_kind(&g_header, CHUNK_KIND_FIRST);
      size = chunk_request_build(&g_header, url, request);
      if (!ota_sleep_ms(kRestartPauseMs)) {
        return 0;
      }
    }
  }
  const int requested = chunk_header_length(&g_header);
  if (g_status != 0) {
    g_wait.store(WAIT_IDLE);
    morbex_print(1, "\ndownload answer status %u, no data\r\n", static_cast<unsigned>(g_status));
    return 0;
  }
  const int received = g_received;
  // Straight into the caller's buffer: more than asked for is cut to what it holds,
  // less leaves the rest of it zero.
  const int kept = received < requested ? received : requested;
  std::memcpy(destination, g_recv, static_cast<size_t>(kept));
  std::memset(destination + kept, 0, static_cast<size_t>(requested - kept));
  g_wait.store(WAIT_IDLE);
  if (received != requested) {
    morbex_print(1, "\nrece size expert file_len %d downLen %d \r\n", received, requested);
  }
  return ota_stop_requested() ? 0 : kept;
}

void ota_chunk_recv_cb(const iot_msgq_record_t *record) {
  if (record == nullptr) {
    return;
  }
  chunk_answer_t answer{};
  const chunk_answer_check check = chunk_answer_parse(record->data, record->length, &answer);
  if (check != CHUNK_ANSWER_OK) {
    morbex_print(1, "\nanswer of %d bytes dropped: %s", static_cast<int>(record->length),
                 chunk_answer_check_text(check));
    return;
  }
  // Sequence numbers start again with every transfer, so a late answer from an
  // earlier one can carry the number awaited now: the offset it answers tells them
  // apart.
  if (answer.sequence != g_expected.load() || answer.offset != g_expected_offset.load()) {
    return;
  }
  int waiting = WAIT_WAITING;
  if (!g_wait.compare_exchange_strong(waiting, WAIT_FILLING)) {
    return;
  }
  std::memcpy(g_recv, record->data + CHUNK_ANSWER_HEAD, static_cast<size_t>(answer.data_len));
  g_received = answer.data_len;
  g_status = answer.status;
  g_wait.store(WAIT_ARRIVED);
  sem_post(&g_sem);
}
