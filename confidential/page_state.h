// Page validation and page-state changes under SEV-SNP: the hypervisor moves
// a page between private and shared on request (GHCB MSR protocol), and the
// guest validates a page it takes over, or rescinds the validation of one it
// gives up, with PVALIDATE or, below VMPL 0, through the SVSM.
#pragma once
#include "runtime/types.h"

namespace varnu {

// Page-state-change operations.
enum : uint64_t {
    SNP_PAGE_STATE_PRIVATE = 1,
    SNP_PAGE_STATE_SHARED = 2,
};

// SVSM core protocol, call 1: validate or rescind a list of pages.
constexpr uint64_t SVSM_CORE_PVALIDATE = 1;

void snp_page_validate(uint64_t vaddr, uint64_t paddr, int validate, uint64_t calling_area, uint64_t calling_area_pa);
void snp_convert_to_guest_page(uint64_t page);
void snp_convert_to_host_page(uint64_t page);
void snp_convert_range_to_guest(uint64_t start, uint64_t end);

}  // namespace varnu
