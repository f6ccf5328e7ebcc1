// Bus records and broker messages: the record a member gets is rebuilt from the
// message's topic and payload, and a record to send becomes a payload again.
// A json payload is the text without its NUL; the record adds the NUL and counts
// it in length. Sizes are checked here, once, where the broker's bytes enter.
#pragma once

#include "bus_topic.h"
#include "iot_msgq.h"

// Data bytes a payload of this kind fills in a record (a text also needs its NUL).
int bus_record_data_bytes(int32_t kind, int payloadLength);

// Fill out from a message received on topic. 0, or -1 (out untouched) when the
// payload would not fit in a record or the kind is unknown.
int bus_record_from_message(const bus_topic_t &topic, const unsigned char *payload, int length, iot_msgq_record_t *out);

// Check a record to send and give the length of its payload (record->data): for a
// json record the text up to its NUL within length. 0, or -1 when length lies
// outside 0 ... IOT_MSGQ_DATA_MAX or the kind is unknown.
int bus_record_payload(const iot_msgq_record_t *record, int *payloadLength);
