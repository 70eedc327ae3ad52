// Shared set-up of the confidential-computing tests: the fake machine and
// hypervisor reset, every global of the subsystem back at its load-time
// value, and helpers for the answers a test scripts.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "confidential/ghcb_msr.h"
#include "confidential/ghcb_page.h"
#include "confidential/mem_accept.h"
#include "confidential/sev_startup.h"
#include "confidential/snp_cpuid.h"
#include "fakes/fake_hypervisor.h"
#include "fakes/fake_machine.h"
#include "fakes/screen.h"
#include "fakes/sim_memory.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"

namespace cc_test {

using varnu::fake::termination;

inline varnu::fake::machine& machine() { return varnu::fake::the_machine(); }
inline varnu::fake::hypervisor& hv() { return varnu::fake::the_hypervisor(); }

inline void reset_cc_state() {
    using namespace varnu;
    fake::the_machine().reset();
    fake::the_hypervisor().reset();
    sev_msr_snapshot = 0;
    cc_encrypt_mask = 0;
    cbit_probe_word = 0;
    validate_needs_touch = 0;
    guest_vmpl = 0;
    svsm_area_phys = 0;
    snp_known_active = 0;
    ghcb_protocol_level = 0;
    std::memset(&snp_cpuid_local, 0, sizeof snp_cpuid_local);
    snp_top_leaf_std = snp_top_leaf_hyp = snp_top_leaf_ext = 0;
    ghcb_current = nullptr;
    test_ghcb_page = 0;
    unaccepted_memory_table_addr = nullptr;
    tdx_probe_done = 0;
    tdx_guest_flag = 0;
    io_access_slots = {};
    active_loader_page = nullptr;
    screen_cols = screen_rows = 0;
}

struct cc_test_base : testing::Test {
    void SetUp() override { reset_cc_state(); }
    void TearDown() override { reset_cc_state(); }
};

// The last termination the hypervisor was asked for.
inline termination last_termination() {
    auto& t = hv().terminations;
    return t.empty() ? termination{~0u, ~0u} : t.back();
}

// A row of an SNP CPUID table.
inline varnu::snp_cpuid_row row(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx,
                                uint32_t edx, uint64_t xcr0 = 0, uint64_t xss = 0) {
    varnu::snp_cpuid_row r{};
    r.leaf = leaf;
    r.subleaf = subleaf;
    r.xcr0_in = xcr0;
    r.xss_in = xss;
    r.eax = eax;
    r.ebx = ebx;
    r.ecx = ecx;
    r.edx = edx;
    return r;
}

using varnu::fake::answer_depends_on_subleaf;

// Every leaf up to past the top of the standard, hypervisor and extended
// ranges that a guest asks about.
inline std::vector<uint32_t> leaves_to_check() {
    std::vector<uint32_t> v;
    for (uint32_t l = 0; l <= 0x30; l++) v.push_back(l);
    for (uint32_t l = 0x40000000; l <= 0x40000010; l++) v.push_back(l);
    for (uint32_t l = 0x80000000; l <= 0x80000030; l++) v.push_back(l);
    return v;
}

inline void install_table(const std::vector<varnu::snp_cpuid_row>& rows) {
    auto page = std::make_unique<varnu::snp_cpuid_page>();
    std::memset(page.get(), 0, sizeof *page);
    page->count = (uint32_t)rows.size();
    for (size_t i = 0; i < rows.size() && i < 64; i++) page->rows[i] = rows[i];
    varnu::snp_cpuid_install(page.get());
}

// A 4 KiB-aligned page of host memory.
struct host_page {
    uint8_t* bytes;
    std::unique_ptr<varnu::fake::host_mapping> lent;  // at its own address, as the guest's pages are
    host_page() : bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, 4096))) {
        std::memset(bytes, 0, 4096);
        lent = std::make_unique<varnu::fake::host_mapping>(bytes, 4096);
    }
    ~host_page() {
        lent.reset();
        std::free(bytes);
    }
    host_page(const host_page&) = delete;
    uint64_t address() const { return lent->address(); }
    template <typename T>
    T* as() { return reinterpret_cast<T*>(bytes); }
};

}  // namespace cc_test
