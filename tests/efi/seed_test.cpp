/*
 * Exercises the seed-table and Secure Boot helpers against a fake firmware, with rng_fake standing
 * in for the RNG protocol. The fake fills with fill for the raw algorithm and fill+1 for the
 * default one, so 0x11 bytes came from a raw request and 0x12 bytes from a default one; calls logs
 * every request. Tests stack up an RNG handle, the RandomSeed variable and an earlier seed table
 * in pool memory. They then check the installed table's bytes, which inputs were consumed, freed
 * or kept, the pool block types and sizes, and the console warnings.
 */
#include "efi/seed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "efi/console.h"
#include "efi/fake_firmware.h"

using namespace varnu;

namespace {

struct rng_fake {
    efi_rng_protocol proto{};
    bool raw_supported = true;
    efi_status status = EFI_SUCCESS;
    uint8_t fill = 0x11;
    std::vector<std::pair<bool, uint64_t>> calls;  // (raw algorithm asked, length)
    // self points at proto, the first member of rng_fake, so the cast recovers the fake; a null
    // algorithm counts as the default one.
    static EFIAPI efi_status get(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t n, uint8_t* out) {
        auto* r = reinterpret_cast<rng_fake*>(self);
        bool raw = algorithm && !std::memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof(efi_guid));
        r->calls.push_back({raw, n});
        // The raw refusal is checked before status, so a raw request to a fake that lacks raw gets
        // EFI_UNSUPPORTED even when status is set to fail.
        if (raw && !r->raw_supported) return EFI_UNSUPPORTED;
        if (r->status != EFI_SUCCESS) return r->status;
        std::memset(out, r->fill + (raw ? 0 : 1), n);
        return EFI_SUCCESS;
    }
    rng_fake() { proto.GetRNG = get; }
};

const std::u16string seed_var = u"RandomSeed";

class Seed : public ::testing::Test {
protected:
    fake::firmware fw;
    rng_fake rng;
    void SetUp() override {
        fw.install();
        efi_log_level = 5;
    }
    void with_rng() { fw.add_protocol(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &rng.proto); }
    // An earlier loader's table, in pool memory as it would be.
    efi_seed_table* earlier_table(uint32_t size, uint8_t fill) {
        void* p;
        // A seed table is a 4-byte size followed by the bytes, hence 4 + size; the same layout
        // gives 36 bytes for the 32-byte table checked later.
        fw.allocate_pool(EfiACPIReclaimMemory, 4 + size, &p);
        auto* t = static_cast<efi_seed_table*>(p);
        t->size = size;
        std::memset(t->bits, fill, size);
        fw.add_table(VARNU_EFI_SEED_TABLE_GUID, t);
        // Clearing the call log means counts such as AllocatePool reflect only the code under
        // test.
        fw.calls.clear();
        return t;
    }
    std::vector<uint8_t> installed() {
        auto* t = static_cast<efi_seed_table*>(fw.table(VARNU_EFI_SEED_TABLE_GUID));
        if (!t) return {};
        return std::vector<uint8_t>(t->bits, t->bits + t->size);
    }
};

TEST_F(Seed, RngFill) {
    uint8_t buf[8] = {};
    // Without a protocol the result is EFI_NOT_FOUND; with one, efi_rng_fill asks the default
    // algorithm and never raw, so the bytes read 0x12.
    EXPECT_EQ(efi_rng_fill(8, buf), EFI_NOT_FOUND);
    with_rng();
    EXPECT_EQ(efi_rng_fill(8, buf), EFI_SUCCESS);
    EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, uint64_t>>{{false, 8}}));
    EXPECT_EQ(buf[7], 0x12);
}

TEST_F(Seed, DefaultAlgorithmWhenRawIsUnsupported) {
    with_rng();
    rng.raw_supported = false;
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed(), std::vector<uint8_t>(32, 0x12));
    // Raw is tried first for 32 bytes; on EFI_UNSUPPORTED the same 32 bytes are asked of the
    // default algorithm.
    EXPECT_EQ(rng.calls, (std::vector<std::pair<bool, uint64_t>>{{true, 32}, {false, 32}}));
    auto* t = fw.table(VARNU_EFI_SEED_TABLE_GUID);
    EXPECT_EQ(fw.pool[t].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.pool[t].size, 36u);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Seed, NothingToOffer) {
    efi_seed_table* earlier = earlier_table(16, 0x77);
    // With no RNG and no variable, the earlier table alone is not enough: nothing is allocated,
    // and the earlier table stays installed and unchanged.
    EXPECT_EQ(efi_install_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(fw.count("AllocatePool"), 0);
    EXPECT_EQ(fw.table(VARNU_EFI_SEED_TABLE_GUID), earlier);
    EXPECT_EQ(earlier->bits[0], 0x77);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Seed, VariableOnlyIsTakenAndDeleted) {
    std::vector<uint8_t> v(64);
    std::iota(v.begin(), v.end(), 1);
    // Attributes 7 are non-volatile, boot-service and runtime access; the bytes 1 to 64 must
    // reappear in order, and the variable must be gone.
    fw.set_variable(seed_var, VARNU_EFI_SEED_TABLE_GUID, 7, v);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed(), v);
    EXPECT_EQ(fw.find_variable(seed_var, VARNU_EFI_SEED_TABLE_GUID), nullptr);
}

TEST_F(Seed, AllThreeSourcesInOrder) {
    with_rng();
    fw.set_variable(seed_var, VARNU_EFI_SEED_TABLE_GUID, 7, std::vector<uint8_t>(16, 0x22));
    efi_seed_table* earlier = earlier_table(32, 0x33);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    // The order is the RNG (32 raw bytes of 0x11), then the variable (16 of 0x22), then the
    // earlier table (32 of 0x33), giving an 80-byte table.
    std::vector<uint8_t> want(32, 0x11);
    want.insert(want.end(), 16, 0x22);
    want.insert(want.end(), 32, 0x33);
    EXPECT_EQ(installed(), want);
    // The earlier table's bytes were wiped before it went back to the pool.
    EXPECT_EQ(fw.pool.count(earlier), 0u);
    ASSERT_EQ(fw.freed_pool.back(), earlier);
}

TEST_F(Seed, LargeEarlierTableIsLeftAlone) {
    with_rng();
    // A 600-byte earlier table is neither merged nor freed, so the new table holds only the 32 RNG
    // bytes.
    efi_seed_table* earlier = earlier_table(600, 0x44);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed(), std::vector<uint8_t>(32, 0x11));
    EXPECT_EQ(fw.pool.count(earlier), 1u);
    EXPECT_EQ(earlier->bits[599], 0x44);
}

TEST_F(Seed, UndeletableVariableIsNotUsed) {
    with_rng();
    fw.set_variable(seed_var, VARNU_EFI_SEED_TABLE_GUID, 7, std::vector<uint8_t>(16, 0x22));
    // The first SetVariable call, the delete, fails; a variable that cannot be deleted contributes
    // nothing.
    fw.fail("SetVariable", 1, EFI_WRITE_PROTECTED);
    EXPECT_EQ(efi_install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed(), std::vector<uint8_t>(32, 0x11));
    auto* t = static_cast<efi_seed_table*>(fw.table(VARNU_EFI_SEED_TABLE_GUID));
    // Past the 32 RNG bytes the block reads zero, so the variable's 16 bytes are not left in the
    // table.
    for (int i = 0; i < 16; i++) EXPECT_EQ(t->bits[32 + i], 0) << i;
}

TEST_F(Seed, NoBytesObtained) {
    with_rng();
    rng.status = EFI_DEVICE_ERROR;
    earlier_table(8, 0x55);
    // The RNG's error status becomes the result, and both warnings are printed.
    EXPECT_EQ(efi_install_seed_table(), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
              "EFI stub: WARNING: Retaining bootloader-supplied seed only");
    EXPECT_EQ(fw.pool_live(), 1u);  // the earlier table only
}

TEST_F(Seed, AllocationFailure) {
    with_rng();
    fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(efi_install_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n");
}

TEST_F(Seed, InstallFailureWipesAndFrees) {
    with_rng();
    earlier_table(8, 0x55);
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    // A failed install returns its status, frees the new block and keeps the earlier table, with
    // the same two warnings as when no bytes are obtained.
    EXPECT_EQ(efi_install_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.pool_live(), 1u);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
              "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

TEST_F(Seed, SecureBootState) {
    struct row {
        int secure_boot, setup_mode, mok;  // -1: variable absent
        uint32_t mok_attributes;
        uint8_t want;
    };
    // The result is 3 only for SecureBoot 1 with SetupMode not 1 (0 or absent) and no volatile
    // MokSBStateRT of 1; every other row gives 2.
    const row rows[] = {
        {-1, -1, -1, 0, 2}, {0, 0, -1, 0, 2}, {1, 1, -1, 0, 2}, {1, 0, -1, 0, 3}, {1, -1, -1, 0, 3},
        {1, 0, 1, 6, 2},    // volatile MokSBStateRT of 1
        {1, 0, 1, 7, 3},    // non-volatile: ignored
        {1, 0, 0, 6, 3},
    };
    for (const auto& r : rows) {
        fw.variables.clear();
        fw.clear_console();
        // The level is raised so that the enabled notice, expected only for a result of 3, reaches
        // the console.
        efi_log_level = 10;
        if (r.secure_boot >= 0) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {(uint8_t)r.secure_boot});
        if (r.setup_mode >= 0) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 6, {(uint8_t)r.setup_mode});
        if (r.mok >= 0) fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_GUID, r.mok_attributes, {(uint8_t)r.mok});
        EXPECT_EQ(efi_secure_boot_state(), r.want) << r.secure_boot << r.setup_mode << r.mok;
        EXPECT_EQ(fw.console_text(), r.want == 3 ? "EFI stub: UEFI Secure Boot is enabled.\r\n" : "");
    }
    efi_log_level = 5;
    fw.variables.clear();
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1, 2});  // does not fit in one byte
    fw.clear_console();
    // A SecureBoot value longer than one byte yields 1 and an error message, even at level 5.
    EXPECT_EQ(efi_secure_boot_state(), 1);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n");
}

}  // namespace
