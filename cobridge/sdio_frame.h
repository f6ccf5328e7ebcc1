// Frame layer of the co-processor's SDIO link: building, checking and reading the
// frames that carry everything between the hub and the Wi-Fi co-processor.
//
//   0 start 0xA5 | 1 0x22 | 2 seq | 3-4 length (payload + 4) | 5 checksum |
//   6 1 | 7-8 message type | 9 0 | 10.. payload          (little-endian)
//
// The checksum makes the 8-bit sum of the whole frame 0xFF. The encoder and the
// decoder are pure; the two readers pull bytes through sdio_hal_read and are where
// the co-processor's bytes enter: every length is checked against the buffer there.
// Called from the link's receive thread (reads) and the bus callback thread (encode).
#pragma once

#include <cstdint>

inline constexpr int SDIO_TL_HEADER_LEN = 10;      // header bytes before the payload
inline constexpr int SDIO_TL_LENGTH_EXTRA = 4;     // length field = payload + this
inline constexpr int SDIO_TL_LENGTH_OFFSET = 6;    // length field + this = frame length
inline constexpr int SDIO_TL_TX_FRAME_MAX = 2048;  // a frame is built in this many bytes
inline constexpr int SDIO_TL_TX_PAYLOAD_MAX = SDIO_TL_TX_FRAME_MAX - SDIO_TL_HEADER_LEN;  // 2038
inline constexpr int SDIO_TL_RX_FRAME_MAX = 2560;  // frames are received into this many bytes
inline constexpr int SDIO_TL_READ_TRIES = 4;       // reads per header and per body
inline constexpr int SDIO_TL_RETRY_REPORT = 5;     // the count the give-up line prints

inline constexpr uint8_t SDIO_TL_START = 0xA5;
inline constexpr uint8_t SDIO_TL_FLAGS = 0x22;
inline constexpr uint8_t SDIO_TL_CONST = 1;  // byte 6: start of what the bridge carries

inline constexpr uint16_t SDIO_TYPE_DOWNLOAD = 0xB028;  // firmware download request and answer
inline constexpr uint16_t SDIO_TYPE_JSON = 0xB030;      // JSON text with its NUL
inline constexpr uint16_t SDIO_TYPE_HEARTBEAT = 0xFFFF;

// Sequence counter of the process: returns it and advances it (255 wraps to 0).
uint8_t sdio_get_seq_id();

// Writes the frame of `length` payload bytes into out (zeroed by the caller, at
// least length + 10 bytes) and stores its total length in *out_length. -1 for a
// zero length, a null pointer or a payload above SDIO_TL_TX_PAYLOAD_MAX (nothing
// written, the counter untouched); else 0.
int sdio_tl_encode(uint16_t type, const uint8_t *payload, int length, uint8_t *out, uint16_t *out_length);

// The same with another payload bound, for a peer whose frames are built in a larger
// buffer (the co-processor's answers run up to what the hub reads, 2550 bytes).
int sdio_tl_encode_max(uint16_t type, const uint8_t *payload, int length, uint8_t *out, uint16_t *out_length,
                       int payload_max);

// 0 when n > 0, the 8-bit sum of the n bytes is 0xFF, byte 0 is 0xA5 and the length
// field + 6 equals n; else -1.
int sdio_tl_decode(const uint8_t *frame, int n);

// On 10 header bytes: 0 for a header (0xA5, low nibble of byte 1 is 2, byte 6 is 1),
// else the offset (1 to 9) of the next 0xA5, else -1.
int sdio_tl_check_header(const uint8_t *header);

// Fills buf with 10 header bytes from fd in at most four reads of up to `timeout`
// seconds each, sliding past bytes that cannot start a frame. 0, or -1 (read error,
// or no header after four reads).
int sdio_tl_read_header(int fd, uint8_t *buf, int timeout);

// Fills buf with exactly size bytes from fd in at most four reads. 0, or -1.
int sdio_tl_read_body(int fd, uint8_t *buf, int size, int timeout);

// Length field of a header (bytes 3 and 4).
inline int sdio_tl_length_field(const uint8_t *header) { return header[3] | (header[4] << 8); }
