// Download channel through the Wi-Fi co-processor: the fetch function the download
// library calls for each piece of a remote package, and the record callback of bus
// queue 12 that takes the co-processor's answers. One request is outstanding at a
// time; an attempt waits 2 s (hub time) for its answer, 30 unanswered attempts give
// up, and every tenth is followed by a 30 s pause and a restart as a first request.
// The fetch function runs on the download thread, the callback on the bus thread; a
// semaphore hands each answer over.
#pragma once

#include <cstdint>

#include "iot_msgq.h"

// Fetch function for ota_http_register_down. Returns the data bytes the answer
// carried (at most length), or 0 when none came, the request was refused (length
// above 4096, URL over 485 characters) or the download is being stopped.
int ota_http_fetch_cb(const char *url, unsigned char *destination, uint32_t value, uint32_t unused, uint16_t length,
                      int kind);

// One exchange with the header prepared by the fetch function.
int ota_fetch_chunk(const char *url, unsigned char *destination);

// Record callback of queue 12: an answer to the awaited sequence number is copied
// in and handed over; others, and malformed ones (logged), are dropped.
void ota_chunk_recv_cb(const iot_msgq_record_t *record);

// Initialises the semaphore (0 or -1) and registers the wake for stop requests.
int ota_chunk_init();
// Clears the header and the wait state and re-initialises the semaphore (before each
// update). 0 or -1.
int ota_chunk_reset();
