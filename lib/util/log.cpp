// Console log facility.
#include "util/log.h"

#include "util/numtext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace {

// The style last sent to stdout, 0 being the plain one. Escape sequences written by other code are
// not seen here, so they would make this value stale.
uint32_t colorNow = 0;
bool timestampOn = false;
// True when the next Log_Write begins a new line and so may need a timestamp.
bool start = true;
char weekDayStr[16];

constexpr int kHexPiece = 32;
constexpr int kHexSmallPiece = 8;

char *appendText(char *p, const char *text) {
  const size_t n = strlen(text);
  memcpy(p, text, n);
  return p + n;
}

char *appendNum(char *p, uint32_t n) { return p + Branchlut_u32ToStr(n, p); }

// Emits the SGR sequence for style unless it is already in force. Each
// sequence starts with a full reset, so every change is absolute.
int sendColor(uint32_t style) {
  if (style == colorNow) return 0;
  // Stored whole, so a difference in any bit of style, even one that adds nothing to the sequence,
  // sends it again.
  colorNow = style;

  char seq[64];
  char *p = appendText(seq, "\x1b[0");
  const uint32_t fg = style & 0xFFu;
  const uint32_t bg = (style >> 8) & 0xFFu;
  if (style & LOG_COLOR24) {
    // Bits 31-24, 23-16 and 15-8 as the components, mode bit included.
    p = appendText(p, ";38;2;");
    p = appendNum(p, style >> 24);
    *p++ = ';';
    p = appendNum(p, (style >> 16) & 0xFFu);
    *p++ = ';';
    p = appendNum(p, bg);
  } else if (style & LOG_COLOR256) {
    if (fg != 0) {
      p = appendText(p, ";38;5;");
      p = appendNum(p, fg);
    }
    if (bg != 0) {
      p = appendText(p, ";48;5;");
      p = appendNum(p, bg);
    }
  } else if (style & LOG_COLOR16) {
    // The colour number is appended as the last digit of the code: foreground 1 gives ";31", or
    // ";91" when bright; background 4 gives ";44" or ";104". Zero leaves the default that the
    // reset restored.
    const bool bright = (style & LOG_BRIGHT) != 0;
    if (fg != 0) {
      p = appendText(p, bright ? ";9" : ";3");
      p = appendNum(p, fg);
    }
    if (bg != 0) {
      p = appendText(p, bright ? ";10" : ";4");
      p = appendNum(p, bg);
    }
  }
  if (style & LOG_BOLD) p = appendText(p, ";1");
  if (style & LOG_UNDERLINE) p = appendText(p, ";4");
  if (style & LOG_BLINK) p = appendText(p, ";5");
  if (style & LOG_REVERSE) p = appendText(p, ";7");
  *p++ = 'm';
  fwrite(seq, 1, static_cast<size_t>(p - seq), stdout);
  return 0;
}

int sendTimestamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  long ms = static_cast<long>(tv.tv_usec) / 1000;
  if (ms >= 1000) {
    ms -= 1000;
    seconds++;
  }
  tm local{};
  localtime_r(&seconds, &local);
  // The day name follows the current C locale, while the other fields are plain numbers.
  strftime(weekDayStr, sizeof weekDayStr, "%a", &local);
  return printf("[%s %04d-%02d-%02d %02d:%02d:%02d +0.%03ld]  ", weekDayStr, local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
}

// Formats count bytes as "%02X" each, joined by spaces, with a trailing space
// when trailing is set. out holds 3 * count + 1 bytes.
void formatHex(char *out, const uint8_t *data, uint32_t count, bool trailing) {
  static constexpr char digits[] = "0123456789ABCDEF";
  char *p = out;
  for (uint32_t i = 0; i < count; i++) {
    if (i > 0) *p++ = ' ';
    *p++ = digits[data[i] >> 4];
    *p++ = digits[data[i] & 15];
  }
  if (trailing && count > 0) *p++ = ' ';
  *p = '\0';
}

}  // namespace

int Log_Write(uint32_t style, const char *fmt, ...) {
  if (fmt == nullptr) return 0;
  if (start) {
    // Cleared even with timestamps off, so switching them on in the middle of a line takes effect
    // from the next line.
    start = false;
    if (timestampOn) {
      // Without this the timestamp would appear in the style of the previous write.
      sendColor(0);
      sendTimestamp();
    }
  }
  sendColor(style);

  va_list ap;
  va_start(ap, fmt);
  const int n = vprintf(fmt, ap);
  va_end(ap);

  // Only the format's own last character ends the line.
  const size_t len = strlen(fmt);
  if (len > 0 && fmt[len - 1] == '\n') start = true;
  // Counts only the formatted text; the timestamp and colour sequences are left out.
  return n;
}

int Log_WriteHex(uint32_t style, const void *data, uint32_t len) {
  if (data == nullptr) return 0;
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Room for 32 pairs of digits, a space after each and the terminator: 97 bytes.
  char piece[3 * kHexPiece + 1];
  uint32_t i = 0;
  int sum = 0;
  // Strict comparisons: the last 1 to 8 bytes always form the rest.
  while (len - i > kHexPiece) {
    formatHex(piece, bytes + i, kHexPiece, true);
    sum += Log_Write(style, "%s", piece);
    i += kHexPiece;
  }
  while (len - i > kHexSmallPiece) {
    formatHex(piece, bytes + i, kHexSmallPiece, true);
    sum += Log_Write(style, "%s", piece);
    i += kHexSmallPiece;
  }
  // Reached with nothing left only when len is 0, as both loops stop with at least one byte to go.
  if (len - i == 0) return sum;
  formatHex(piece, bytes + i, len - i, false);
  sum += Log_Write(style, "%s", piece);
  // The closing space uses style 0, so the dump's colour does not run on into later output. No
  // newline is written; ending the line is left to the caller.
  sum += Log_Write(0, " ");
  return sum;
}

// Sends nothing if the plain style is already in force.
int Log_Color_Reset(void) { return sendColor(0); }

void Log_Timestamp_Set(bool on) { timestampOn = on; }

bool Log_Timestamp_Get(void) { return timestampOn; }
