// The placement choice of the boot-protocol path: a random physical address
// in usable memory that avoids everything still needed, and a random virtual
// base inside the 1 GiB kernel mapping area. The command line can turn it
// off ("nokaslr"), lower the highest usable address ("mem", "memmap" without
// a start), reserve ranges ("memmap" with a start) and keep whole 1 GiB
// pages free ("hugepagesz=1G" with "hugepages"). The memory map is the
// firmware's when a UEFI loader left one in the page, else the e820 table.
#pragma once
#include "runtime/types.h"

namespace varnu {

// Module state besides that of the memory scan; written once per boot.
extern uint32_t memmap_region_count;  // "memmap" ranges stored, at most 4
extern uint8_t memmap_excess_flag;    // more "memmap" ranges than fit: no physical choice
extern uint8_t gib_pagesize_seen;     // the last "hugepagesz" was exactly 1 GiB
extern char* tmp_cmdline;             // the heap copy the option scan cuts up

// input: where the compressed payload lies (the image's work area starts
// there); input_len is not read. *output: in, the load address the entries
// chose (2 MiB aligned, at least 16 MiB); out, the chosen physical address.
// image_size: a multiple of 2 MiB, at most 1008 MiB. *virt_base: out.
// With "nokaslr" nothing is written; otherwise *virt_base always is, and
// *output only when a physical address was chosen.
void choose_placement(uint64_t input, uint64_t input_len, uint64_t* output, uint64_t image_size,
                      uint64_t* virt_base);

}  // namespace varnu
