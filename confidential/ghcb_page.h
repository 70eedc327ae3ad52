// The GHCB page of the extraction stage: a 4 KiB page shared with the
// hypervisor (mapped without the encryption bit) through which the
// second-stage #VC handler exchanges registers and buffers. Its layout, its
// preparation on first use, its retirement before the kernel runs, and the
// first-stage #VC handler, which needs no GHCB.
#pragma once
#include "runtime/types.h"

namespace varnu {

struct trap_frame;

// The published GHCB layout, with the fields the image uses.
struct ghcb_page {
    uint8_t reserved0[0x140];
    uint64_t xss;                 // 0x140
    uint8_t reserved1[0x1f8 - 0x148];
    uint64_t rax;                 // 0x1f8
    uint8_t reserved2[0x308 - 0x200];
    uint64_t rcx;                 // 0x308
    uint64_t rdx;                 // 0x310
    uint64_t rbx;                 // 0x318
    uint8_t reserved3[0x390 - 0x320];
    uint64_t exit_code;           // 0x390
    uint64_t exit_info_1;         // 0x398
    uint64_t exit_info_2;         // 0x3a0
    uint64_t scratch;             // 0x3a8
    uint8_t reserved4[0x3e8 - 0x3b0];
    uint64_t xcr0;                // 0x3e8
    uint64_t valid_bitmap[2];     // 0x3f0: bit n marks the field at 8n
    uint8_t reserved5[0x800 - 0x400];
    uint8_t shared_buffer[0x7f0];  // 0x800
    uint8_t reserved6[0xffa - 0xff0];
    uint16_t protocol_version;    // 0xffa
    uint32_t usage;               // 0xffc: 0, a standard GHCB
};
static_assert(sizeof(ghcb_page) == 4096);

enum : uint32_t {
    GHCB_XSS = __builtin_offsetof(ghcb_page, xss),
    GHCB_RAX = __builtin_offsetof(ghcb_page, rax),
    GHCB_RCX = __builtin_offsetof(ghcb_page, rcx),
    GHCB_RDX = __builtin_offsetof(ghcb_page, rdx),
    GHCB_RBX = __builtin_offsetof(ghcb_page, rbx),
    GHCB_EXIT_CODE = __builtin_offsetof(ghcb_page, exit_code),
    GHCB_EXIT_INFO_1 = __builtin_offsetof(ghcb_page, exit_info_1),
    GHCB_EXIT_INFO_2 = __builtin_offsetof(ghcb_page, exit_info_2),
    GHCB_SCRATCH = __builtin_offsetof(ghcb_page, scratch),
    GHCB_XCR0 = __builtin_offsetof(ghcb_page, xcr0),
};
static_assert(GHCB_XSS == 0x140 && GHCB_XSS / 8 == 0x28);
static_assert(GHCB_RAX == 0x1f8 && GHCB_RAX / 8 == 0x3f);
static_assert(GHCB_RCX == 0x308 && GHCB_RCX / 8 == 0x61);
static_assert(GHCB_RDX == 0x310 && GHCB_RDX / 8 == 0x62);
static_assert(GHCB_RBX == 0x318 && GHCB_RBX / 8 == 0x63);
static_assert(GHCB_EXIT_CODE == 0x390 && GHCB_EXIT_CODE / 8 == 0x72);
static_assert(GHCB_EXIT_INFO_1 == 0x398 && GHCB_EXIT_INFO_1 / 8 == 0x73);
static_assert(GHCB_EXIT_INFO_2 == 0x3a0 && GHCB_EXIT_INFO_2 / 8 == 0x74);
static_assert(GHCB_SCRATCH == 0x3a8 && GHCB_SCRATCH / 8 == 0x75);
static_assert(GHCB_XCR0 == 0x3e8 && GHCB_XCR0 / 8 == 0x7d);
static_assert(__builtin_offsetof(ghcb_page, valid_bitmap) == 0x3f0);
static_assert(__builtin_offsetof(ghcb_page, shared_buffer) == 0x800);
static_assert(__builtin_offsetof(ghcb_page, protocol_version) == 0xffa);
static_assert(__builtin_offsetof(ghcb_page, usage) == 0xffc);

// SVM exit codes the image sends.
enum : uint64_t {
    SVM_EXIT_RDTSC = 0x6e,
    SVM_EXIT_CPUID = 0x72,
    SVM_EXIT_IOIO = 0x7b,
    SVM_EXIT_RDTSCP = 0x87,
    SVM_EXIT_TERMINATE = 0x8000fffe,
};

// A field at a layout offset: write it and mark it valid; read it; test
// whether the hypervisor marked it valid.
inline void ghcb_set(ghcb_page* g, uint32_t offset, uint64_t value) {
    *reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(g) + offset) = value;
    g->valid_bitmap[offset / 8 / 64] |= 1ull << (offset / 8 % 64);
}
inline uint64_t ghcb_get(const ghcb_page* g, uint32_t offset) {
    return *reinterpret_cast<const uint64_t*>(reinterpret_cast<const uint8_t*>(g) + offset);
}
inline bool ghcb_is_valid(const ghcb_page* g, uint32_t offset) {
    return g->valid_bitmap[offset / 8 / 64] >> (offset / 8 % 64) & 1;
}

// The page the image uses as its GHCB (in the zero-initialised data).
extern ghcb_page ghcb_static_page;
// The GHCB in use; null while there is none.
extern ghcb_page* ghcb_current;

// Physical address of the GHCB page.
uint64_t ghcb_page_address();

bool ghcb_page_prepare();
void ghcb_page_retire();
bool ghcb_page_contains(uint64_t address);
bool require_rdrand();

extern "C" void vc_handler_msr_only(trap_frame* frame, uint64_t exit_code);

#if !defined(VARNU_IMAGE)
// Host tests may place the GHCB page at a simulated physical address
// (0: the host's own page).
extern uint64_t test_ghcb_page;
#endif

}  // namespace varnu
