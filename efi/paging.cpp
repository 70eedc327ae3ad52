#include "efi/paging.h"

#include "confidential/guest_support.h"
#include "efi/alloc.h"
#include "efi/console.h"
#include "efi/options.h"
#include "efi/system_table.h"
#include "extract/ident_map.h"
#include "extract/paging_switch.h"
#include "runtime/hw.h"
#include "runtime/phys.h"
#include "runtime/strlib.h"

namespace varnu {

uint64_t efi_trampoline_pages;
efi_memory_attribute_protocol* efi_memory_attribute;
efi_dxe_services_table* efi_dxe_services;

namespace {

constexpr uint64_t page_size = 0x1000;
constexpr uint64_t page_mask = ~(page_size - 1);
constexpr uint64_t four_gib = 0x100000000ull;
constexpr uint32_t cpuid_7_ecx_la57 = 1u << 16;
constexpr uint64_t cr4_la57 = 1ull << 12;
constexpr uint8_t nop = 0x90;

// The table that a CR3 value or an upper-level entry names. On this path the
// address mask still holds the encryption bit, which is no part of the
// address: left in, an SEV guest would read its PML4 from beyond memory.
uint64_t table_address(uint64_t value) { return value & pte_addr_bits & ~cc_encrypt_mask & page_mask; }

}  // namespace

efi_status efi_setup_5level_paging() {
    if (hw::cpuid(0).eax <= 6 || !(hw::cpuid(7, 0).ecx & cpuid_7_ecx_la57)) return EFI_SUCCESS;

    uint64_t pages;
    efi_status status = efi_pages_under_limit(2 * page_size, &pages, 0xffffffff);
    if (status != EFI_SUCCESS) return status;

    // The code through its far jump, then filler; the far jump's target is
    // made absolute for this copy.
    auto* code = phys_ptr<uint8_t>(pages);
    memcpy(code, paging_switch_code, PAGING_SWITCH_PATCH);
    memset(code + PAGING_SWITCH_PATCH, nop, page_size - PAGING_SWITCH_PATCH);
    efi_trampoline_pages = pages;
    uint16_t patch;
    memcpy(&patch, paging_switch_code + PAGING_SWITCH_PATCH, sizeof patch);
    uint32_t target;
    memcpy(&target, code + patch, sizeof target);
    target += (uint32_t)pages;
    memcpy(code + patch, &target, sizeof target);

    efi_make_range_executable(pages, page_size);
    return EFI_SUCCESS;
}

void efi_switch_paging_depth() {
    uint64_t la57 = (hw::read_cr4() & cr4_la57) ? 1 : 0;
    if (la57 != efi_opt_no5lvl || !efi_trampoline_pages) return;

    uint64_t top = table_address(hw::read_cr3());
    uint64_t table = efi_trampoline_pages + page_size;
    uint64_t root;
    if (!la57) {
        auto* entries = phys_ptr<uint64_t>(table);
        memset(entries, 0, page_size);
        entries[0] = top | efi_table_entry_flags;
        root = table;
    } else {
        uint64_t pml4 = table_address(phys_ptr<uint64_t>(top)[0]);
        if (pml4 < four_gib) {
            root = pml4;
        } else {
            memcpy(phys_ptr<void>(table), phys_ptr<const void>(pml4), page_size);
            root = table;
        }
    }

    // Paging is off for a moment and the segment selectors in force are the
    // firmware's: nothing may interrupt the switch.
    hw::cli();
    hw::table_pointer gdt{0x17, virt_to_phys(paging_switch_gdt)};
    hw::load_gdt(gdt);
    hw::run_paging_switch(efi_trampoline_pages, root);
    // The firmware's data and stack selectors name slots past this table's
    // three entries. They keep working from the processor's cached copies,
    // but the kernel's first interrupt return reloads ss and raises #GP:
    // the kernel gets null selectors instead, as on the boot-protocol path.
    hw::load_null_data_selectors();
}

efi_status efi_make_range_executable(uint64_t address, uint64_t size) {
    uint64_t start = address & page_mask;
    uint64_t end = (address + size + page_size - 1) & page_mask;
    if (efi_memory_attribute) {
        efi_memory_attribute_protocol* mem = efi_memory_attribute;
        efi_status status = mem->SetMemoryAttributes(mem, start, end - start, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            efi_console_printf(EFI_MSG_WARN "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = mem->ClearMemoryAttributes(mem, start, end - start, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            efi_console_printf(EFI_MSG_WARN "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (!efi_dxe_services) return EFI_SUCCESS;

    // Only system memory that carries a protection is changed; its
    // attributes become write-back alone.
    uint64_t limit = address + size;
    for (uint64_t cursor = address; cursor < limit;) {
        efi_gcd_memory_space_descriptor d;
        if (efi_dxe_services->GetMemorySpaceDescriptor(cursor, &d) != EFI_SUCCESS) break;
        uint64_t next = d.BaseAddress + d.Length;
        if ((d.GcdMemoryType == EfiGcdMemoryTypeSystemMemory || d.GcdMemoryType == EfiGcdMemoryTypeMoreReliable) &&
            (d.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
            uint64_t s = d.BaseAddress > start ? d.BaseAddress : start;
            uint64_t e = next < end ? next : end;
            efi_status status = efi_dxe_services->SetMemorySpaceAttributes(s, e - s, EFI_MEMORY_WB);
            if (status != EFI_SUCCESS) {
                efi_console_printf(EFI_MSG_WARN "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n", s,
                                   e, status);
                break;
            }
        }
        // A descriptor that ends at or before the cursor would hold the walk
        // here for ever.
        if (next <= cursor) break;
        cursor = next;
    }
    return EFI_SUCCESS;
}

void efi_protect_image_region(uint64_t base, uint32_t image_size, uint64_t code_size) {
    void* interface = nullptr;
    if (efi_boot()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS ||
        !interface)
        return;
    auto* mem = static_cast<efi_memory_attribute_protocol*>(interface);
    uint64_t attributes = 0;
    efi_status status = mem->GetMemoryAttributes(mem, base, image_size, &attributes);
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                           status);
        return;
    }
    if (mem->SetMemoryAttributes(mem, base, code_size, EFI_MEMORY_RO) != EFI_SUCCESS)
        efi_console_printf(EFI_MSG_WARN "WARNING: Failed to remap code region read-only\n");
    if (attributes & EFI_MEMORY_XP) {
        if (mem->ClearMemoryAttributes(mem, base, code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
            efi_console_printf(EFI_MSG_WARN "WARNING: Failed to remap code region executable\n");
        return;
    }
    if (mem->SetMemoryAttributes(mem, base + code_size, image_size - code_size, EFI_MEMORY_XP) != EFI_SUCCESS)
        efi_console_printf(EFI_MSG_WARN "WARNING: Failed to remap data region non-executable\n");
}

}  // namespace varnu
