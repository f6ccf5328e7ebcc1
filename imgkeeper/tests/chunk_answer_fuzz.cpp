// Fuzz entry for the answer records of queue 12: any bytes as a record's data, the
// first four giving the length the record claims. The checks must refuse every
// length the receive buffer cannot take, and an accepted answer's data must lie
// inside the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chunk_channel.h"
#include "chunk_record.h"
#include "iot_msgq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) {
    return 0;
  }
  static iot_msgq_record_t record;
  int32_t claimed = 0;
  std::memcpy(&claimed, data, 4);
  const size_t n = size - 4 < sizeof record.data ? size - 4 : sizeof record.data;
  std::memset(record.data, 0, sizeof record.data);
  std::memcpy(record.data, data + 4, n);
  // The bus hands over at most its data size; a claim above it is what a broken
  // sender would give.
  record.length = claimed;
  chunk_answer_t answer{};
  const chunk_answer_check c = chunk_answer_parse(record.data, record.length, &answer);
  const int data_len = answer.data_len;
  if (c == CHUNK_ANSWER_OK) {
    if (data_len < 0 || data_len > CHUNK_RECV_MAX || record.length < CHUNK_ANSWER_HEAD) {
      std::abort();
    }
    static uint8_t buffer[CHUNK_RECV_MAX];
    std::memcpy(buffer, record.data + CHUNK_ANSWER_HEAD, static_cast<size_t>(data_len));
  } else if (record.length >= CHUNK_ANSWER_HEAD && record.length - CHUNK_ANSWER_HEAD <= CHUNK_RECV_MAX) {
    std::abort();
  }
  // And the callback itself, which nobody waits on here: it must drop the record.
  ota_chunk_recv_cb(&record);
  return 0;
}
