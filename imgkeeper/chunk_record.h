// Byte layouts of the co-processor download channel, free of the bus: the download
// request the update manager sends (little-endian fields, message type 0xB028) and
// the checks of an answer record from queue 12 before any of its bytes are copied.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int CHUNK_HEADER_LEN = 26;    // request bytes before the URL
inline constexpr int CHUNK_REQUEST_MAX = 512;  // request buffer
inline constexpr int CHUNK_URL_MAX = 485;      // URL characters that fit the request
inline constexpr int CHUNK_ANSWER_HEAD = 24;   // answer bytes before the data
inline constexpr int CHUNK_RECV_MAX = 2112;    // receive buffer
inline constexpr int CHUNK_LENGTH_MAX = 4096;  // staging buffer: most bytes one call may ask for
inline constexpr uint16_t CHUNK_MSG_TYPE = 0xB028;
// Answer data: 1, the type, 0, then the co-processor's payload: status, the offset
// asked, the resource's total length, the sequence number, the data count, the data.
inline constexpr int CHUNK_STATUS_OFFSET = 4;  // 0: the bytes follow; else an error code
inline constexpr int CHUNK_ASKED_OFFSET = 8;   // the offset the answer is for
inline constexpr int CHUNK_SEQ_OFFSET = 16;    // sequence number of the request answered

// Request kinds.
inline constexpr uint16_t CHUNK_KIND_FIRST = 1;
inline constexpr uint16_t CHUNK_KIND_NEXT = 2;
inline constexpr uint16_t CHUNK_KIND_LAST = 3;

struct chunk_header_t {
  uint8_t bytes[CHUNK_HEADER_LEN];
};

// Fills the header: 1, 0xB028, 0, two zero words, value, sequence, kind, length and
// URL length including its NUL.
void chunk_header_fill(chunk_header_t *h, uint32_t value, uint32_t sequence, uint16_t kind, uint16_t length,
                       uint16_t url_size);
uint32_t chunk_header_sequence(const chunk_header_t *h);
uint16_t chunk_header_length(const chunk_header_t *h);
void chunk_header_set_kind(chunk_header_t *h, uint16_t kind);

// Request = header + URL + NUL into out (CHUNK_REQUEST_MAX bytes, zeroed first).
// Returns the bytes to send, or -1 for a null or too long URL.
int chunk_request_build(const chunk_header_t *h, const char *url, uint8_t *out);

// Answer record checks.
enum chunk_answer_check : int {
  CHUNK_ANSWER_OK = 0,
  CHUNK_ANSWER_SHORT,    // fewer than CHUNK_ANSWER_HEAD bytes
  CHUNK_ANSWER_TOO_BIG,  // more data than the receive buffer
  CHUNK_ANSWER_CHECK_COUNT,
};
const char *chunk_answer_check_text(chunk_answer_check c);

struct chunk_answer_t {
  uint32_t status;
  uint32_t offset;
  uint32_t sequence;
  int data_len;  // record length - 24
};

// Checks `length` bytes of record data (length may be any signed value the record
// carries); on OK *answer is set, else it is left alone.
chunk_answer_check chunk_answer_parse(const uint8_t *data, int32_t length, chunk_answer_t *answer);
uint32_t chunk_header_value(const chunk_header_t *h);

// Little-endian helpers.
void chunk_put_le16(uint8_t *p, uint16_t v);
void chunk_put_le32(uint8_t *p, uint32_t v);
uint16_t chunk_get_le16(const uint8_t *p);
uint32_t chunk_get_le32(const uint8_t *p);
