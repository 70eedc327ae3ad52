// The SEV-SNP CPUID table: the launch-time CPUID page of the CC blob, copied
// into the image, from which both #VC handlers answer trapped CPUID
// instructions. Fields the launch cannot know (APIC identifiers, bits that
// mirror the guest's control registers, XSAVE sizes) are filled in at query
// time, partly through a hypervisor callback that each handler supplies.
#pragma once
#include "confidential/ghcb_msr.h"
#include "runtime/types.h"

namespace varnu {

constexpr uint32_t SNP_CPUID_MAX_ROWS = 64;

struct snp_cpuid_row {
    uint32_t leaf, subleaf;
    uint64_t xcr0_in, xss_in;
    uint32_t eax, ebx, ecx, edx;
    uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_row) == 48);
static_assert(__builtin_offsetof(snp_cpuid_row, xcr0_in) == 0x08);
static_assert(__builtin_offsetof(snp_cpuid_row, xss_in) == 0x10);
static_assert(__builtin_offsetof(snp_cpuid_row, eax) == 0x18);
static_assert(__builtin_offsetof(snp_cpuid_row, edx) == 0x24);

// The part of the CPUID page the image keeps: header and 64 rows.
struct snp_cpuid_page {
    uint32_t count;
    uint32_t reserved[3];
    snp_cpuid_row rows[SNP_CPUID_MAX_ROWS];
};
static_assert(sizeof(snp_cpuid_page) == 0xc10);
static_assert(__builtin_offsetof(snp_cpuid_page, rows) == 0x10);

// Installed once by the start-up; count 0 means no table.
extern snp_cpuid_page snp_cpuid_local;
extern uint32_t snp_top_leaf_std, snp_top_leaf_hyp, snp_top_leaf_ext;

// Fills the query's four registers from the hypervisor; does not return
// when it cannot.
using snp_cpuid_hv_fn = void (*)(void* context, cpuid_query* query);

// 0, -95 (no table; the query untouched) or -22 (an XSAVE size that the
// table cannot give).
int snp_cpuid_from_table(snp_cpuid_hv_fn hv, void* context, cpuid_query* query);
// The first stage's callback: the MSR protocol, termination (1, 5) on failure.
void snp_cpuid_msr_fallback(void* context, cpuid_query* query);
snp_cpuid_page* snp_cpuid_copy_addr();

// Copies a CPUID page into snp_cpuid_local and takes the top leaves.
void snp_cpuid_install(const snp_cpuid_page* page);

}  // namespace varnu
