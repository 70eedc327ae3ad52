// Where the kernel is linked and where it may run. The image relies on these
// when it places and relocates the kernel, and the payload packer checks
// every kernel against the same values.
#pragma once
#include "runtime/types.h"

namespace varnu {

constexpr uint64_t kernel_link_phys = 0x1000000;               // 16 MiB
constexpr uint64_t kernel_link_virt = 0xffffffff81000000ull;   // its first byte
constexpr uint64_t kernel_segment_align = 0x200000;            // 2 MiB

// The kernel mapping area: the top 2 GiB of the address space map its first
// 1 GiB. The kernel's first byte lies at least 16 MiB into it (where it is
// linked), and its whole span must end inside it.
constexpr uint64_t kernel_mapping_area = 0x40000000;           // 1 GiB

}  // namespace varnu
