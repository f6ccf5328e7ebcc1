// Slot choice, selection and partition lookup.
#include "slot_select.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kLetterAt = 8;  // "bootcmd_" and then the letters

char other(char letter) { return letter == 'a' ? 'b' : 'a'; }

void set_name(char (&out)[BOOTCMD_NAME_MAX + 1], const char *text) { std::snprintf(out, sizeof out, "%s", text); }

void invalid(ota_selection_t *sel) {
  sel->generation = 0;
  sel->current[0] = '\0';
  sel->next[0] = '\0';
}

// One line of /proc/mtd: its number and its quoted name; false for the head line
// and anything else.
bool mtd_line(const char *line, const char *end, int *number, const char **name, size_t *name_len) {
  if (end - line < 4 || std::strncmp(line, "mtd", 3) != 0 || !std::isdigit(static_cast<unsigned char>(line[3]))) {
    return false;
  }
  int n = 0;
  const char *p = line + 3;
  while (p < end && std::isdigit(static_cast<unsigned char>(*p)) && n < 100000) {
    n = n * 10 + (*p++ - '0');
  }
  if (p >= end || *p != ':') {
    return false;
  }
  const char *open = static_cast<const char *>(std::memchr(p, '"', static_cast<size_t>(end - p)));
  if (open == nullptr) {
    return false;
  }
  const char *close = static_cast<const char *>(std::memchr(open + 1, '"', static_cast<size_t>(end - open - 1)));
  if (close == nullptr) {
    return false;
  }
  *number = n;
  *name = open + 1;
  *name_len = static_cast<size_t>(close - open - 1);
  return true;
}

}  // namespace

int ota_selection_v2(ota_selection_t *sel, const char *env_output) {
  invalid(sel);
  if (bootcmd_v2_from_env(env_output, sel->current, sizeof sel->current) != 0) {
    return -1;
  }
  sel->generation = UBOOT_V2;
  set_name(sel->next, sel->current);
  return 0;
}

int ota_selection_v1(ota_selection_t *sel, const char *letter_output) {
  invalid(sel);
  char target[BOOTCMD_SEL_LEN];
  if (bootcmd_v1_target_from_letter(letter_output, target, sizeof target) != 0) {
    return -1;
  }
  sel->generation = UBOOT_V1;
  std::snprintf(sel->current, sizeof sel->current, "bootcmd_%c", other(target[kLetterAt]));
  set_name(sel->next, sel->current);
  return 0;
}

bool ota_selection_ok(const ota_selection_t *sel) {
  if (sel->generation == UBOOT_V2) {
    return bootcmd_name_valid(sel->current, 3) && bootcmd_name_valid(sel->next, 3);
  }
  return sel->generation == UBOOT_V1 && bootcmd_name_valid(sel->current, 1) && bootcmd_name_valid(sel->next);
}

char ota_selection_write_letter(const ota_selection_t *sel, const ota_image_kind_t *kind) {
  if (!ota_image_is_system(kind) || !ota_selection_ok(sel)) {
    return 0;
  }
  return other(sel->generation == UBOOT_V2 ? sel->current[kind->boot_pos] : sel->current[kLetterAt]);
}

bool ota_selection_partition(const ota_selection_t *sel, const ota_image_kind_t *kind, char out[3]) {
  const char letter = ota_selection_write_letter(sel, kind);
  if (letter == 0) {
    out[0] = '\0';
    return false;
  }
  out[0] = kind->part_tag;
  out[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  out[2] = '\0';
  return true;
}

void ota_selection_written(ota_selection_t *sel, const ota_image_kind_t *kind) {
  if (!ota_selection_ok(sel) || kind == nullptr) {
    return;
  }
  if (sel->generation == UBOOT_V1 && std::strcmp(kind->name, "ENV") == 0) {
    const char t = other(sel->current[kLetterAt]);
    std::snprintf(sel->next, sizeof sel->next, "bootcmd_%c%c%c", t, t, t);
    return;
  }
  const char letter = ota_selection_write_letter(sel, kind);
  if (letter == 0) {
    return;
  }
  if (sel->generation == UBOOT_V2) {
    sel->next[kind->boot_pos] = letter;
  } else if (bootcmd_name_valid(sel->next, 1)) {
    // After an ENV image the three-letter name stands.
    sel->next[kLetterAt] = letter;
  }
}

int ota_mtd_find(const char *proc_mtd, const char *name) {
  if (proc_mtd == nullptr || name == nullptr) {
    return OTA_MTD_NONE;
  }
  const size_t want = std::strlen(name);
  int found = OTA_MTD_NONE;
  const char *line = proc_mtd;
  while (*line != '\0') {
    const char *end = std::strchr(line, '\n');
    if (end == nullptr) {
      end = line + std::strlen(line);
    }
    int number = 0;
    const char *n = nullptr;
    size_t len = 0;
    if (mtd_line(line, end, &number, &n, &len) && len == want && std::memcmp(n, name, len) == 0) {
      if (found != OTA_MTD_NONE) {
        return OTA_MTD_SEVERAL;
      }
      found = number;
    }
    line = *end == '\n' ? end + 1 : end;
  }
  return found;
}
