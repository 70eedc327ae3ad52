// Memory acceptance in confidential guests: one physical range on whichever
// platform the guest runs (TDX or SEV-SNP), and the decompressor's side of
// the unaccepted-memory bitmap that firmware hands over, from which it takes
// what it accepts so that the kernel does not accept it again.
#pragma once
#include "runtime/firmware_records.h"
#include "runtime/types.h"

namespace varnu {

// The table in use; null until found or created.
extern unaccepted_memory_table* unaccepted_memory_table_addr;
extern uint8_t tdx_probe_done;
extern uint8_t tdx_guest_flag;

void accept_phys_range(uint64_t start, uint64_t end);
bool unaccepted_table_find();
void accept_unaccepted_span(uint64_t start, uint64_t size);

}  // namespace varnu
