// Property conversion between JSON members and private-record fields.
#include "obj_model_property.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "morbex_log.h"
#include "obj_model_registry.h"

namespace {

// How each type code is held: an integer of the row's size (with the range accepted
// from JSON), a double, or text.
enum class field_kind : uint8_t { integer, real, text };

// One row decides both directions of a conversion. emit_signed and accept_both together set the
// accepted range: a one-byte OBJ_TYPE_INT takes -128 to 127, while a one-byte OBJ_TYPE_UINT takes
// -128 to 255. What is read back can differ from what was sent: -60 stored in that unsigned byte
// becomes 0xC4 and goes out as 196.
struct type_row_t {
  uint16_t code;
  field_kind kind;
  uint8_t fixed_size;  // 0 = any of 1, 2, 4, 8 (integers) or any size (text)
  bool emit_signed;    // how the field is read back into JSON
  bool accept_both;    // integers: negative values kept as two's complement, unsigned up to the full width
};

// 0x20 accepts negatives too: a peer sends e.g. a signed RSSI into an unsigned byte and
// the handlers read it back as signed. 0x42's JSON form is open; it is held as a
// signed 32-bit number.
constexpr std::array<type_row_t, 7> type_rows = {{
    {OBJ_TYPE_UINT, field_kind::integer, 0, false, true},
    {OBJ_TYPE_INT, field_kind::integer, 0, true, false},
    {OBJ_TYPE_INT32, field_kind::integer, 4, true, true},
    {OBJ_TYPE_INT64, field_kind::integer, 8, true, false},
    {OBJ_TYPE_DOUBLE, field_kind::real, 8, true, false},
    {OBJ_TYPE_TEXT, field_kind::text, 0, false, false},
    {OBJ_TYPE_UNIT, field_kind::integer, 4, true, false},
}};
static_assert(type_rows.size() == 7);

const type_row_t *type_of(uint16_t code) {
  for (const type_row_t &t : type_rows) {
    if (t.code == code) {
      return &t;
    }
  }
  return nullptr;
}

// The field of a row inside node's record, or null when the row cannot be used.
char *field_of(const obj_model_head_t *head, const obj_model_property_t *row, const device_node_t *node,
               const type_row_t **type) {
  *type = type_of(row->type);
  // The sum is taken in 32 bits, so offset 65530 with size 8 gives 65538 and is refused instead of
  // wrapping to 2. A size of zero is refused too, which lets the text code subtract 1 from the
  // size.
  const bool fits = *type != nullptr && node->priv != nullptr && row->size > 0 &&
                    static_cast<uint32_t>(row->offset) + row->size <= head->priv_size;
  bool size_ok = false;
  if (fits) {
    // A fixed size must match exactly, so a double row of size 4 is refused. This check is what
    // lets the load and store helpers treat every size other than 1, 2 and 4 as 8.
    if ((*type)->fixed_size != 0) {
      size_ok = row->size == (*type)->fixed_size;
    } else if ((*type)->kind == field_kind::integer) {
      size_ok = row->size == 1 || row->size == 2 || row->size == 4 || row->size == 8;
    } else {
      size_ok = true;
    }
  }
  if (!size_ok) {
    morbex_print(1, "\n%s---%d--- property \"%.32s\" of %s: type 0x%x size %u at %u does not fit the record", __func__,
                 __LINE__, row->name, head->name, row->type, row->size, row->offset);
    return nullptr;
  }
  // The field may be unaligned for its type, which is why it is read and written with memcpy.
  return static_cast<char *>(node->priv) + row->offset;
}

// Limits of an n-byte integer as doubles; the 8-byte tops are the largest doubles below 2^64 and 2^63.
double int_low(int n, bool negative_ok) {
  if (!negative_ok) {
    return 0.0;
  }
  return n == 8 ? -0x1p63 : -static_cast<double>(1ULL << (8 * n - 1));
}

double int_high(int n, bool full_width) {
  if (full_width) {
    // 2^64 - 1 has no exact double and would round up to 2^64, which no longer fits the integer
    // cast after clamping. The shift by 64 would be undefined as well. For n = 1 the top is 255.
    return n == 8 ? 0x1p64 - 2048.0 : static_cast<double>((1ULL << (8 * n)) - 1);
  }
  return n == 8 ? 0x1p63 - 1024.0 : static_cast<double>((1ULL << (8 * n - 1)) - 1);
}

// Keeps the low n bytes of bits, so -60 arrives as 0xFFFFFFFFFFFFFFC4 and is stored in one byte as
// 0xC4. Copying from a variable of the field's width keeps the machine's byte order right.
void store_int(char *field, int n, uint64_t bits) {
  switch (n) {
    case 1: {
      const auto v = static_cast<uint8_t>(bits);
      std::memcpy(field, &v, 1);
      break;
    }
    case 2: {
      const auto v = static_cast<uint16_t>(bits);
      std::memcpy(field, &v, 2);
      break;
    }
    case 4: {
      const auto v = static_cast<uint32_t>(bits);
      std::memcpy(field, &v, 4);
      break;
    }
    default:
      std::memcpy(field, &bits, 8);
      break;
  }
}

uint64_t load_uint(const char *field, int n) {
  switch (n) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, field, 1);
      return v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, field, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, field, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, field, 8);
      return v;
    }
  }
}

// The narrowing cast brings the sign back: 0xC4 from a one-byte field is 196 in u and returns as
// -60.
int64_t load_int(const char *field, int n) {
  const uint64_t u = load_uint(field, n);
  switch (n) {
    case 1:
      return static_cast<int8_t>(u);
    case 2:
      return static_cast<int16_t>(u);
    case 4:
      return static_cast<int32_t>(u);
    default:
      return static_cast<int64_t>(u);
  }
}

// Numbers outside the row's range are clamped, not refused: 300 into a one-byte unsigned field
// stores 255. Fractions are cut toward zero, so 21.9 stores 21. A JSON boolean is stored as 1 or
// 0, and other JSON types leave the field untouched.
int apply_integer(const type_row_t &t, const cJSON *value, char *field, int n) {
  double v;
  if (cJSON_IsNumber(value)) {
    v = value->valuedouble;
  } else if (cJSON_IsBool(value)) {
    v = cJSON_IsTrue(value) ? 1.0 : 0.0;
  } else {
    return -1;
  }
  const bool negative_ok = t.emit_signed || t.accept_both;
  const bool full_width = !t.emit_signed || t.accept_both;
  const double lo = int_low(n, negative_ok);
  const double hi = int_high(n, full_width);
  v = v < lo ? lo : (v > hi ? hi : v);
  // Converting a negative double straight to an unsigned type is undefined, so it goes through
  // int64_t first. The clamp has to come before either cast, since a double beyond the target's
  // range is undefined too.
  const uint64_t bits = v < 0 ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
  store_int(field, n, bits);
  return 0;
}

// Length of the longest prefix of s (at most max bytes) that does not cut a UTF-8 sequence.
size_t utf8_prefix(const char *s, size_t len, size_t max) {
  if (len <= max) {
    return len;
  }
  size_t n = max;
  // s[n] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. For the bytes 61 C3 A9 with max 2, A9 moves n to 1, where C3 starts
  // a character, so only 61 is kept.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    --n;
  }
  return n;
}

int apply_text(const cJSON *value, char *field, int n) {
  if (!cJSON_IsString(value) || value->valuestring == nullptr) {
    return -1;
  }
  const char *s = value->valuestring;
  // One byte is held back for the terminator, so a field of size 1 can hold only the empty text.
  const size_t len = utf8_prefix(s, std::strlen(s), static_cast<size_t>(n - 1));
  std::memset(field, 0, static_cast<size_t>(n));  // the whole field, so equal texts give equal records
  std::memcpy(field, s, len);
  return 0;
}

}  // namespace

// Rows are tried in order with name and alias together, so an earlier row's alias wins over a
// later row's name. Names are compared within their 32 bytes, aliases in full.
const obj_model_property_t *obj_model_find_property(const obj_model_head_t *head, const char *key) {
  if (head == nullptr || head->property == nullptr || key == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < head->property_count; ++i) {
    const obj_model_property_t &row = head->property[i];
    if (std::strncmp(row.name, key, OBJ_PROPERTY_NAME_LEN) == 0 ||
        (row.alias != nullptr && std::strcmp(row.alias, key) == 0)) {
      return &row;
    }
  }
  return nullptr;
}

int obj_model_apply_property(const obj_model_head_t *head, const obj_model_property_t *row, const cJSON *value,
                             device_node_t *node) {
  if (head == nullptr || row == nullptr || value == nullptr || node == nullptr) {
    return -1;
  }
  const type_row_t *t;
  char *field = field_of(head, row, node, &t);
  if (field == nullptr) {
    return -1;
  }
  int ret = -1;
  // Each branch writes the field only after the JSON type has been accepted, so a refused value
  // leaves the old one in place. A real takes numbers only, not booleans, and is not clamped.
  switch (t->kind) {
    case field_kind::integer:
      ret = apply_integer(*t, value, field, row->size);
      break;
    case field_kind::real:
      if (cJSON_IsNumber(value)) {
        const double v = value->valuedouble;
        std::memcpy(field, &v, sizeof v);
        ret = 0;
      }
      break;
    case field_kind::text:
      ret = apply_text(value, field, row->size);
      break;
  }
  if (ret != 0) {
    morbex_print(4, "property \"%.32s\" of %s: value of the wrong kind, skipped", row->name, head->name);
  }
  return ret;
}

// The caller owns the returned item until it is added to a parent.
cJSON *obj_model_property_to_json(const obj_model_head_t *head, const obj_model_property_t *row,
                                  const device_node_t *node) {
  if (head == nullptr || row == nullptr || node == nullptr) {
    return nullptr;
  }
  const type_row_t *t;
  const char *field = field_of(head, row, node, &t);
  if (field == nullptr) {
    return nullptr;
  }
  switch (t->kind) {
    case field_kind::integer:
      // JSON numbers are held as doubles here, so 8-byte integers beyond 2^53 may lose their low
      // digits.
      return cJSON_CreateNumber(t->emit_signed ? static_cast<double>(load_int(field, row->size))
                                               : static_cast<double>(load_uint(field, row->size)));
    case field_kind::real: {
      double v;
      std::memcpy(&v, field, sizeof v);
      return cJSON_CreateNumber(v);
    }
    case field_kind::text: {
      // strnlen stops at the field's end, so a missing terminator cannot lead into the next field.
      // A full 4-byte field gives stored = 4 and is cut to at most 3 bytes, which sends it to the
      // copy below.
      const size_t stored = strnlen(field, row->size);
      const size_t len = utf8_prefix(field, stored, static_cast<size_t>(row->size - 1));
      if (len == stored && stored < row->size) {
        return cJSON_CreateString(field);  // already terminated inside the field
      }
      // A record filled by other means than JSON may lack the terminator: copy the bounded part.
      char *text = static_cast<char *>(std::malloc(len + 1));
      if (text == nullptr) {
        return nullptr;
      }
      std::memcpy(text, field, len);
      text[len] = '\0';
      cJSON *item = cJSON_CreateString(text);
      // cJSON_CreateString made its own copy, so the buffer can go whether or not that call
      // succeeded.
      std::free(text);
      return item;
    }
  }
  return nullptr;
}

namespace {

// Succeeds as soon as one member is stored, even if others were unknown or refused, and nothing is
// rolled back. An empty object gives -1. When a key occurs twice, the later member overwrites the
// earlier one.
int apply_object(const obj_model_head_t *head, const cJSON *json, device_node_t *node) {
  if (!cJSON_IsObject(json)) {
    return -1;
  }
  int applied = 0;
  for (const cJSON *item = json->child; item != nullptr; item = item->next) {
    const obj_model_property_t *row = obj_model_find_property(head, item->string);
    if (row != nullptr && obj_model_apply_property(head, row, item, node) == 0) {
      ++applied;
    }
  }
  return applied > 0 ? 0 : -1;
}

// Returns 0 even when rows were left out, so success does not mean that every property is present.
// Members are appended without looking for existing ones, so an object that already holds these
// names ends up with duplicates.
int add_properties(const obj_model_head_t *head, const device_node_t *node, cJSON *object, bool report_only) {
  for (int i = 0; i < head->property_count; ++i) {
    const obj_model_property_t &row = head->property[i];
    if (report_only && row.report != 1) {
      continue;
    }
    cJSON *value = obj_model_property_to_json(head, &row, node);
    if (value == nullptr) {
      continue;  // an unusable row was logged
    }
    // The object takes ownership of value, which must not be deleted separately.
    cJSON_AddItemToObject(object, row.name, value);
  }
  return 0;
}

}  // namespace

int obj_model_get_chang_device_property(const device_node_t *current, const cJSON *json, void * /*report*/,
                                        device_node_t *out) {
  if (current == nullptr || out == nullptr || current->head == nullptr || out->priv == nullptr ||
      current->priv == nullptr) {
    return -1;
  }
  const obj_model_head_t *head = current->head;
  // The copy comes before the JSON is applied, so properties the JSON does not name keep their
  // current values. It also means that out has been overwritten even when the result is -1 because
  // no member was applied.
  if (out != current) {
    std::memmove(out->subDeviceId, current->subDeviceId, OBJ_ID_LEN);
    std::memmove(out->another_subDeviceId, current->another_subDeviceId, OBJ_ID_LEN);
    // Two nodes may share one record, and memcpy of a block onto itself is undefined.
    if (out->priv != current->priv) {
      std::memcpy(out->priv, current->priv, head->priv_size);
    }
    out->head = current->head;
  }
  return apply_object(head, json, out);
}

// Offsets are checked against the head passed in, not node->head, so the node's record must be at
// least head->priv_size bytes long.
int obj_model_parse_property_of(const obj_model_head_t *head, const cJSON *json, device_node_t *node) {
  if (head == nullptr || node == nullptr || node->priv == nullptr) {
    return -1;
  }
  return apply_object(head, json, node);
}

// An unknown model gives a null head, which the call turns into -1.
int obj_model_parse_device_property(const char *model, const cJSON *json, device_node_t *node) {
  return obj_model_parse_property_of(obj_registry_find(model), json, node);
}

// An object passed in is extended, and one created here is left in *object for the caller to
// release. A model without report properties still succeeds and yields an empty object.
int obj_model_gen_device_info_playload(const obj_model_head_t *head, const device_node_t *node, cJSON **object) {
  if (head == nullptr || node == nullptr || object == nullptr) {
    return -1;
  }
  if (*object == nullptr) {
    *object = cJSON_CreateObject();
    if (*object == nullptr) {
      return -1;
    }
  }
  return add_properties(head, node, *object, true);
}

// Unlike the device-info variant this one creates nothing, so a null object is an error.
int obj_model_gen_device_all_property(const obj_model_head_t *head, const device_node_t *node, cJSON *object) {
  if (head == nullptr || node == nullptr || object == nullptr) {
    return -1;
  }
  return add_properties(head, node, object, false);
}
