// Guard records: boot_data_node records of a kind that the image never
// reads, whose payload is a known pattern. With adjacent=1 the test loader
// puts one between the loaded file and the work area (after its page and
// command line) and one right after the work area: memory the image was not
// granted. The sample kernel finds them through the page's record list and
// checks every payload byte, so any write of the image there shows.
// Shared by the loader and the sample kernel; no code besides these inlines.
#pragma once
#include <stdint.h>

namespace varnu::testkit {

// The largest kind a loader may use, and one this image has no use for.
constexpr uint32_t guard_node_kind = 10;

// Payload bytes of the record after the work area.
constexpr uint32_t guard_tail_bytes = 64 * 1024;

// The pattern: byte i of a payload. Neither constant nor zero-heavy, so a
// cleared page, a stack frame or a copied table does not match it.
inline uint8_t guard_byte(uint32_t i) { return (uint8_t)((i * 2654435761u) >> 24 ^ i); }

}  // namespace varnu::testkit
