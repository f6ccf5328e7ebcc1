// pcapng writer: a section header, one interface description per wire and one
// enhanced packet block per packet, microsecond time stamps, the direction in
// the packet's flags. No capture library: the format is four block layouts, and
// every reader (tshark, Wireshark) takes them.
//
// The writer buffers blocks and writes them to a descriptor (a file, a pipe or a
// FIFO a live reader holds); pcapngFlush hands a reader what is buffered, so a
// live capture flushes after each batch of packets. Errors are return values: -1
// with errno from the failing write, after which the writer writes nothing more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace capture {

// The hub's wires, in interface order (the link types for private use).
enum Wire : uint32_t { WIRE_UART, WIRE_SDIO, WIRE_BUS, WIRE_CLOUD, WIRE_COUNT };

struct PcapngInterface {
  uint16_t linkType;
  const char *name;
  const char *description;
};

inline constexpr std::array<PcapngInterface, WIRE_COUNT> kHubWires = {{
    {147, "uart", "the MCU's UART: link frames and XMODEM, bytes as they crossed"},
    {148, "sdio", "the Wi-Fi co-processor's SDIO link: frames as bytes"},
    {149, "bus", "the hub's message bus: topic, a zero byte, the payload"},
    {150, "cloud", "the cloud: topic, a zero byte, the payload"},
}};

// Enhanced packet flags, bits 0-1: the direction seen from the hub's CPU.
enum Direction : uint32_t { DIR_UNKNOWN = 0, DIR_INBOUND = 1, DIR_OUTBOUND = 2 };

inline constexpr size_t kPcapngBuffer = 64 * 1024;

struct PcapngWriter {
  int fd = -1;
  bool failed = false;
  size_t used = 0;
  uint8_t buf[kPcapngBuffer];
};

// Starts a section on fd with the given interfaces (interface i is index i).
int pcapngStart(PcapngWriter *w, int fd, const char *application, const PcapngInterface *interfaces, size_t count);
// One packet of n bytes on interface ifIndex at tsMicros (Unix time).
int pcapngPacket(PcapngWriter *w, uint32_t ifIndex, uint64_t tsMicros, Direction dir, const uint8_t *data, size_t n);
int pcapngFlush(PcapngWriter *w);

}  // namespace capture
