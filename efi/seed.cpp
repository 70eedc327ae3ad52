/*
 * efi_install_seed_table gathers 32 RNG bytes, the "RandomSeed" variable and an earlier loader's
 * table of at most 512 bytes, in that order, into one pool table. It installs that table under the
 * same GUID and then wipes and frees the merged earlier table. efi_secure_boot_state reads three
 * variables one byte each, and any one of them can mark Secure Boot as disabled.
 */
#include "efi/seed.h"

#include "efi/console.h"
#include "efi/efi_protocols.h"
#include "efi/system_table.h"
#include "runtime/strlib.h"

namespace varnu {

namespace {

constexpr char16_t random_seed_text[] = u"RandomSeed";
constexpr char16_t secure_boot_text[] = u"SecureBoot";
constexpr char16_t setup_mode_text[] = u"SetupMode";
constexpr char16_t mok_state_text[] = u"MokSBStateRT";

// Writes status in every case; the result is null whenever the lookup failed.
efi_rng_protocol* locate_rng(efi_status* status) {
    void* rng = nullptr;
    *status = efi_boot()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &rng);
    return *status == EFI_SUCCESS ? static_cast<efi_rng_protocol*>(rng) : nullptr;
}

// An earlier table stays installed whenever the new one fails, and this note says so.
void retained_note(bool earlier) {
    if (earlier) efi_console_printf(EFI_MSG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

efi_status efi_rng_fill(uint64_t size, void* buffer) {
    efi_status status;
    efi_rng_protocol* rng = locate_rng(&status);
    if (!rng) return status;
    return rng->GetRNG(rng, nullptr, size, static_cast<uint8_t*>(buffer));
}

efi_status efi_install_seed_table() {
    efi_boot_services* bs = efi_boot();
    efi_runtime_services* rt = efi_runtime();
    efi_status status;
    efi_rng_protocol* rng = locate_rng(&status);
    efi_status locate_status = status;

    uint64_t variable_size = 0;
    // A probe with no buffer: only EFI_BUFFER_TOO_SMALL shows the variable exists and fills in its
    // size; any other result counts as absent.
    if (rt->GetVariable(efi_text(random_seed_text), &VARNU_EFI_SEED_TABLE_GUID, nullptr, &variable_size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        variable_size = 0;
    // With neither source, the result is the RNG lookup's failure; an earlier table alone never
    // leads to an install.
    if (!rng && !variable_size) return locate_status;

    auto* earlier = static_cast<efi_seed_table*>(efi_config_table_by_guid(VARNU_EFI_SEED_TABLE_GUID));
    // A larger earlier table is neither copied nor freed.
    bool merge = earlier && earlier->size <= efi_seed_merge_limit;

    // Each part is added only while the sum stays representable.
    uint64_t size = sizeof(efi_seed_table);
    // An overflowing sum sticks at the maximum, so the allocation fails instead of wrapping. With
    // RNG, a 100-byte variable and a 64-byte earlier table: 4 + 32 + 100 + 64 = 200.
    auto add = [&](uint64_t part) { size = size + part < size ? ~0ull : size + part; };
    if (rng) add(efi_rng_seed_bytes);
    add(variable_size);
    if (merge) add(earlier->size);

    efi_seed_table* table;
    status = bs->AllocatePool(EfiACPIReclaimMemory, size, reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        retained_note(earlier);
        return status;
    }

    // Bytes filled so far, and the offset where the next source writes.
    uint32_t counted = 0;
    if (rng) {
        status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, efi_rng_seed_bytes, table->bits);
        // Only EFI_UNSUPPORTED falls back to the default algorithm. Any other failure leaves
        // counted at 0, so the variable's bytes start at offset 0.
        if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, efi_rng_seed_bytes, table->bits);
        if (status == EFI_SUCCESS) counted = efi_rng_seed_bytes;
    }
    if (variable_size) {
        // A separate length, so variable_size still names the space to clear on failure.
        uint64_t got = variable_size;
        status = rt->GetVariable(efi_text(random_seed_text), &VARNU_EFI_SEED_TABLE_GUID, nullptr, &got, table->bits + counted);
        // A seed that cannot be deleted would be handed out again next boot.
        if (status == EFI_SUCCESS)
            status = rt->SetVariable(efi_text(random_seed_text), &VARNU_EFI_SEED_TABLE_GUID, 0, 0, nullptr);
        // A failed read or delete clears the variable's bytes and leaves them uncounted.
        if (status == EFI_SUCCESS)
            counted += (uint32_t)variable_size;
        else
            memset(table->bits + counted, 0, variable_size);
    }
    // The status returned is that of the last call that failed.
    if (!counted) {
        memset(table, 0, size);
        bs->FreePool(table);
        efi_console_printf(EFI_MSG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        retained_note(earlier);
        return status;
    }

    // Earlier bytes go last: 32 RNG bytes plus a 64-byte earlier table give size 96.
    if (merge) {
        memcpy(table->bits + counted, earlier->bits, earlier->size);
        counted += earlier->size;
    }
    table->size = counted;
    status = bs->InstallConfigurationTable(&VARNU_EFI_SEED_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        memset(table, 0, size);
        bs->FreePool(table);
        efi_console_printf(EFI_MSG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
        retained_note(earlier);
        return status;
    }
    // The new table now holds this GUID, so the earlier table's bytes are wiped before it is
    // freed.
    if (merge) {
        memset(earlier->bits, 0, earlier->size);
        bs->FreePool(earlier);
    }
    return EFI_SUCCESS;
}

uint8_t efi_secure_boot_state() {
    efi_runtime_services* rt = efi_runtime();
    uint8_t secure_boot = 0, setup_mode = 0, mok_state = 0;
    uint64_t size = 1;
    efi_status status = rt->GetVariable(efi_text(secure_boot_text), &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
    // A missing SecureBoot variable means disabled; any other failure means unknown.
    if (status == EFI_NOT_FOUND) return EFI_SECUREBOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return EFI_SECUREBOOT_UNKNOWN;
    }
    size = 1;
    // The result is ignored: setup_mode stays 0 if the read fails.
    rt->GetVariable(efi_text(setup_mode_text), &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) return EFI_SECUREBOOT_DISABLED;

    // A shim that disabled validation says so in a volatile variable.
    uint32_t attributes = 0;
    size = 1;
    status = rt->GetVariable(efi_text(mok_state_text), &MOK_VARIABLE_GUID, &attributes, &size, &mok_state);
    // Only a volatile MokSBStateRT set to 1 counts as disabled; a non-volatile one is ignored.
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return EFI_SECUREBOOT_DISABLED;

    efi_console_printf(EFI_MSG_INFO "UEFI Secure Boot is enabled.\n");
    return EFI_SECUREBOOT_ENABLED;
}

}  // namespace varnu
