// Console log facility: printf-style pieces of a line on standard output, each
// preceded by an ANSI select-graphic-rendition sequence when its style differs
// from the one in force, an optional local time stamp at each line start, and
// hexadecimal dumps of byte buffers.
//
// There are no levels or categories: callers test their own masks before
// calling. Line ends belong to the caller's text ("\r\n" in uplinkd). Output
// is never flushed here; stdout buffers as it does by default.
//
// State is process-wide and unguarded: call from one thread only.
#pragma once

#include <cstdint>

// Style word: bits 7-0 foreground colour, 15-8 background colour (0 = none
// given), then attributes and one colour mode, tested in the order 24-bit,
// 256-colour, 16-colour. Word 0 is the terminal's default style.
inline constexpr uint32_t LOG_REVERSE = 1u << 24;    // ";7"
inline constexpr uint32_t LOG_BLINK = 1u << 25;      // ";5"
inline constexpr uint32_t LOG_UNDERLINE = 1u << 26;  // ";4"
inline constexpr uint32_t LOG_BOLD = 1u << 27;       // ";1"
inline constexpr uint32_t LOG_BRIGHT = 1u << 28;     // 16-colour mode: 9x/10x instead of 3x/4x
inline constexpr uint32_t LOG_COLOR16 = 1u << 29;
inline constexpr uint32_t LOG_COLOR256 = 1u << 30;
inline constexpr uint32_t LOG_COLOR24 = 1u << 31;

constexpr uint32_t Log_Fg(uint32_t colour) { return colour & 0xFFu; }
constexpr uint32_t Log_Bg(uint32_t colour) { return (colour & 0xFFu) << 8; }

// Writes one piece of a line in the given style. Returns what vprintf returned
// for the message alone (escape sequences and time stamp not counted). A null
// fmt writes nothing at all and returns 0. The style stays in force after the
// call. Only fmt's own last character ('\n') ends a line for the time stamp.
int Log_Write(uint32_t style, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes len bytes as "%02X " each, in pieces of 32 and 8 bytes and a rest of
// 1 to 8; the rest's closing space is written in the default style, so after a
// non-empty dump the style in force is 0. No line break. Returns the sum of the
// Log_Write counts. A null data writes nothing and returns 0.
int Log_WriteHex(uint32_t style, const void *data, uint32_t len);

// Back to the terminal's default style; returns 0.
int Log_Color_Reset(void);

// Time stamps "[Tue 2026-12-15 06:15:03 +0.042]  " at each line start, in the
// default style; takes effect at the next line start.
void Log_Timestamp_Set(bool on);
bool Log_Timestamp_Get(void);
