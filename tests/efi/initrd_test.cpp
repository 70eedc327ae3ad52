/*
 * Tests efi_locate_and_measure_initrd and efi_load_option_files on fake firmware. An initrd from a
 * Load File 2 provider takes precedence; otherwise the "initrd=" entries in the image's load
 * options are read, in order, into one block. The result is published as a configuration table and
 * measured when a TPM fake is present. The fixture gives the image its own volume, plus a second
 * volume reachable only through a device path, and a locate_device_path hook routes lookups
 * between them. Cases cover name parsing, chunked and short reads, allocation limits, log lines,
 * and the release of pages, pool and file handles when loading stops early.
 */
#include "efi/initrd.h"

#include <gtest/gtest.h>

#include <cstring>

#include "efi/cmdline.h"
#include "efi/console.h"
#include "efi/fake_firmware.h"
#include "efi/fake_fs.h"
#include "efi/fake_tcg.h"
#include "efi/load_option.h"
#include "efi/options.h"

using namespace varnu;

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t all_ones = ~0ull;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on; different seeds keep
// concatenated files distinguishable.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
    return v;
}

class Initrd : public ::testing::Test {
protected:
    fake::firmware fw;
    efi_loaded_image_protocol image{};
    fake::volume own;       // the image's own volume
    fake::volume other;     // a volume another device path names
    fake::load_file2 provider;
    fake::path_from_text text_to_path;
    efi_handle device = nullptr, other_device = nullptr, provider_handle = nullptr;
    // Backing store for image.LoadOptions; it lives in the fixture so that pointer stays valid for
    // the whole test.
    std::vector<uint8_t> options;

    void SetUp() override {
        // Two 64 MiB regions, one at 1 MiB and one above 4 GiB, let tests tell allocations under
        // the 0x7fffffff soft limit from those that needed the hard limit.
        fw.add_memory(0x100000, 64 * MiB);
        fw.add_memory(0x100000000ull, 64 * MiB);
        device = fw.new_handle();
        fw.add_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &own.proto);
        image.DeviceHandle = device;
        other_device = fw.new_handle();
        fw.add_protocol(other_device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other.proto);
        fw.locate_device_path = [this](const efi_guid* g, efi_device_path** path, efi_handle* h) -> efi_status {
            // A Load File 2 lookup succeeds only once a provider is installed and the path starts
            // with the 20 bytes of efi_initrd_media_path, and the path is advanced past the bytes
            // it matched.
            if (!std::memcmp(g, &EFI_LOAD_FILE2_PROTOCOL_GUID, 16) && provider_handle &&
                !std::memcmp(*path, &efi_initrd_media_path, 20)) {
                *path = reinterpret_cast<efi_device_path*>(reinterpret_cast<uint8_t*>(*path) + 20);
                *h = provider_handle;
                return EFI_SUCCESS;
            }
            // A file-system lookup on a path whose first node has type 1 resolves to other_device
            // and skips 8 bytes, the size of the hardware node path_from_text emits, leaving the
            // file-path node for the loader.
            if (!std::memcmp(g, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, 16) && (*path)->Type == 1) {
                *path = reinterpret_cast<efi_device_path*>(reinterpret_cast<uint8_t*>(*path) + 8);
                *h = other_device;
                return EFI_SUCCESS;
            }
            // Any other path is not found, so names that convert to a bare file-path node fall
            // back to the image's own volume.
            return EFI_NOT_FOUND;
        };
        fw.install();
        // These globals outlive a test, so they are reset here and again in TearDown; tests that
        // check the "Loaded" or "Measured" lines raise efi_log_level to 10.
        efi_opt_noinitrd = efi_opt_nochunk = 0;
        efi_text_to_path_proto = nullptr;
        efi_log_level = 5;
        efi_cmdline_reset_warnings_for_test();
    }
    void TearDown() override {
        efi_opt_noinitrd = efi_opt_nochunk = 0;
        efi_text_to_path_proto = nullptr;
        efi_log_level = 5;
    }
    // The buffer has 10 spare zero bytes, so the text is followed by zeros even when the size
    // leaves the NUL out: u"initrd=a" gives 16 bytes of text, with a size of 18 with nul and 16
    // without.
    void set_options(const std::u16string& text, bool nul = true) {
        options.assign(text.size() * 2 + 10, 0);
        std::memcpy(options.data(), text.data(), text.size() * 2);
        image.LoadOptions = options.data();
        image.LoadOptionsSize = (uint32_t)(text.size() * 2 + (nul ? 2 : 0));
    }
    // A non-null provider_handle is what enables the Load File 2 branch of the lookup hook.
    void with_provider(std::vector<uint8_t> data) {
        provider.data = std::move(data);
        provider_handle = fw.new_handle();
        fw.add_protocol(provider_handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &provider.proto);
    }
    void with_text_to_path() { fw.add_protocol(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &text_to_path.proto); }
    // The initrd location published under VARNU_EFI_INITRD_MEDIA_GUID, or null when no table was
    // installed.
    efi_initrd_location* installed() {
        return static_cast<efi_initrd_location*>(fw.table(VARNU_EFI_INITRD_MEDIA_GUID));
    }
    std::vector<uint8_t> loaded(const efi_initrd_location* l) {
        const uint8_t* p = fw.page_host(l->base);
        return std::vector<uint8_t>(p, p + l->size);
    }
    // The soft limit is 0x7fffffff unless given, and the hard limit is all ones.
    efi_status load(efi_initrd_location** out = nullptr, uint64_t soft = 0x7fffffff) {
        return efi_locate_and_measure_initrd(&image, soft, all_ones, out);
    }
    // Pages still held (the allocations of the test's own tables aside).
    size_t pages_held() { return fw.allocations.size(); }
};

TEST_F(Initrd, NoinitrdSkipsBothWays) {
    with_provider(bytes_of(100, 1));
    set_options(u"initrd=a.img");
    own.files[u"a.img"] = bytes_of(10, 2);
    efi_opt_noinitrd = 1;
    efi_initrd_location* out = nullptr;
    EXPECT_EQ(load(&out), EFI_SUCCESS);
    EXPECT_EQ(out, nullptr);
    // No firmware service is called at all, so even the provider is not queried.
    EXPECT_TRUE(fw.calls.empty());
}

TEST_F(Initrd, ProviderWinsOverFiles) {
    auto data = bytes_of(5000, 3);
    with_provider(data);
    set_options(u"initrd=a.img");
    own.files[u"a.img"] = bytes_of(10, 2);
    efi_log_level = 10;
    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    ASSERT_EQ(out, installed());
    EXPECT_EQ(out->size, 5000u);
    EXPECT_EQ(loaded(out), data);
    EXPECT_EQ(fw.allocations[out->base].type, EfiLoaderData);
    EXPECT_GT(out->base, 0x7fffffffu);  // the soft limit does not apply to the provider
    // The own volume is never opened, although a.img exists there.
    EXPECT_TRUE(own.opened.empty());
    EXPECT_EQ(fw.pool[out].type, EfiLoaderData);
    EXPECT_EQ(fw.console_text(), "EFI stub: Loaded initrd from VARNU_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_F(Initrd, MeasuredIntoPcr9) {
    fake::tcg2 tpm;
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    with_provider(bytes_of(300, 3));
    efi_log_level = 10;
    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    // One measurement covering exactly the loaded bytes at their physical base.
    ASSERT_EQ(tpm.calls.size(), 1u);
    EXPECT_EQ(tpm.calls[0].data, out->base);
    EXPECT_EQ(tpm.calls[0].size, 300u);
    EXPECT_EQ(tpm.calls[0].event.size(), 39u);
    EXPECT_NE(fw.console_text().find("EFI stub: Measured initrd data into PCR 9\r\n"), std::string::npos);
    // A failed measurement does not stop the initrd.
    tpm.hash_status = EFI_DEVICE_ERROR;
    fw.clear_console();
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    EXPECT_EQ(fw.console_text().find("Measured"), std::string::npos);
}

TEST_F(Initrd, EmptyProviderStillInstallsTheTable) {
    fake::tcg2 tpm;
    fw.add_protocol(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto);
    with_provider({});
    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size, 0u);
    // A zero-byte initrd is not measured.
    EXPECT_TRUE(tpm.calls.empty());
}

TEST_F(Initrd, ProviderFailures) {
    with_provider(bytes_of(100, 1));
    provider.first_answer = EFI_SUCCESS;
    // A size query that answers success instead of buffer-too-small is treated as a load error.
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
    provider.first_answer = EFI_BUFFER_TOO_SMALL;
    provider.second_answer = EFI_DEVICE_ERROR;
    // A failing second call also yields EFI_LOAD_ERROR, and the pages allocated for it are freed.
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(pages_held(), 0u);
    // The provider's handle without the protocol: its status, no fallback.
    fw.clear_console();
    fw.fail("HandleProtocol", 0, EFI_UNSUPPORTED);
    set_options(u"initrd=a.img");
    own.files[u"a.img"] = bytes_of(10, 2);
    EXPECT_EQ(load(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000003\r\n");
    EXPECT_EQ(installed(), nullptr);
}

TEST_F(Initrd, FilesInOrderIntoOneBlock) {
    auto a = bytes_of(5000, 1), b = bytes_of(7000, 2);
    own.files[u"a.img"] = a;
    own.files[u"dir\\b.img"] = b;
    // Other parameters between the entries are skipped, and /dir/b.img opens as dir\b.img.
    set_options(u"root=/dev/sda initrd=a.img console=ttyS0 initrd=/dir/b.img quiet");
    efi_log_level = 10;
    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    ASSERT_EQ(out, installed());
    auto want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(out->size, 12000u);
    EXPECT_EQ(loaded(out), want);
    EXPECT_LE(out->base + out->size, 0x80000000u);  // under the soft limit
    EXPECT_EQ(own.open, 0);
    EXPECT_EQ(pages_held(), 1u);  // the first, smaller block was given back
    EXPECT_EQ(fw.console_text(), "EFI stub: Loaded initrd from command line option\r\n");
}

TEST_F(Initrd, NameForms) {
    own.files[u"dir\\x.img"] = bytes_of(10, 1);
    // Leading separators of either kind are dropped and forward slashes become backslashes; as
    // xinitrd= shows, the text before "initrd=" need not be a separator.
    for (std::u16string line : {u"initrd=/dir/x.img", u"initrd=\\dir\\x.img", u"initrd=//\\dir/x.img",
                                u"xinitrd=dir/x.img"}) {
        set_options(line);
        uint64_t a = 0, s = 0;
        // 14 is the byte length of "initrd="; both address limits are left at all ones.
        ASSERT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, all_ones, all_ones, &a, &s), EFI_SUCCESS);
        EXPECT_EQ(s, 10u);
        // Each 10-byte file fits in one page, which is freed so the iterations do not pile up
        // allocations.
        fw.free_pages(a, 1);
    }
}

// A whole load option whose device path has a node of odd length: the text
// after it starts at an odd address, and the scan for "initrd=" reads it
// without misaligned 16-bit loads (the sanitiser stops the test at the
// first one).
TEST_F(Initrd, OptionsAtAnOddAddress) {
    auto a = bytes_of(5000, 1), b = bytes_of(300, 2);
    own.files[u"dir\\a.img"] = a;
    own.files[u"b"] = b;
    options = fake::load_option(1, u"Varnu", fake::odd_path, 0, u"quiet initrd=/dir/a.img initrd=\\b\nx");
    image.LoadOptions = options.data();
    image.LoadOptionsSize = (uint32_t)options.size();
    const void* text = options.data();
    uint32_t size = image.LoadOptionsSize;
    efi_unwrap_load_option(&text, &size);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(text) % 2, 1u);
    // The text is 35 units, "quiet " through the final "x", at 2 bytes each.
    ASSERT_EQ(size, 70u);

    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    auto want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(loaded(out), want);
    // The newline ends the second name, and its leading backslash is dropped.
    EXPECT_EQ(own.opened, (std::vector<std::u16string>{u"dir\\a.img", u"b"}));
}

TEST_F(Initrd, OptionAtTheVeryEndIsNotMatched) {
    set_options(u"quiet initrd=", false);
    uint64_t a = 1, s = 1;
    // With no NUL counted, the option ends right after "=", and both outputs are still zeroed.
    EXPECT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, all_ones, all_ones, &a, &s), EFI_NOT_READY);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(s, 0u);
    EXPECT_TRUE(own.opened.empty());
    // Through the initrd loader: no initrd, no message, no table.
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(fw.console.empty());
}

TEST_F(Initrd, LongNameIsCutAndTheRestScanned) {
    std::u16string name(300, u'n');
    // The value is 300 units with a second "initrd=" at units 280 to 286; the first name is cut to
    // 255 units, and the scan resumes inside the remaining text, finding 300 - 287 = 13 units
    // after that match.
    name.replace(280, 7, u"initrd=");
    own.files[std::u16string(255, u'n')] = bytes_of(3, 1);
    own.files[u"nnnnnnnnnnnnn"] = bytes_of(4, 2);  // what follows the second "initrd="
    set_options(u"initrd=" + name);
    uint64_t a = 0, s = 0;
    ASSERT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, all_ones, all_ones, &a, &s), EFI_SUCCESS);
    // 3 bytes from the cut name plus 4 from the second match.
    EXPECT_EQ(s, 7u);
    EXPECT_EQ(own.opened.size(), 2u);
}

TEST_F(Initrd, EmptyNameIsOpened) {
    set_options(u"initrd= quiet");
    EXPECT_EQ(load(), EFI_NOT_FOUND);
    // The empty value reaches Open as an empty name, and its not-found status ends the load.
    EXPECT_EQ(own.opened, std::vector<std::u16string>{u""});
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to open file: \r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n");
}

TEST_F(Initrd, EmptyFilesGiveNoInitrd) {
    own.files[u"a"] = {};
    own.files[u"b"] = {};
    set_options(u"initrd=a initrd=b");
    uint64_t a = 9, s = 9;
    EXPECT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, all_ones, all_ones, &a, &s), EFI_NOT_READY);
    EXPECT_EQ(a, 0u);
    // The total size is zero, so no pages are ever requested.
    EXPECT_EQ(fw.count("AllocatePages"), 0);
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
}

TEST_F(Initrd, FileInfoTooLarge) {
    // The file system reports a longer name than the one opened.
    own.files[u"q"] = bytes_of(3, 1);
    own.info_name = std::u16string(255, u'q');  // 80 + 256 * 2 bytes: exactly 0x250
    set_options(u"initrd=q");
    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    own.info_name += u"q";
    // One more unit makes 594 bytes, and the status from GetInfo becomes the load result.
    EXPECT_EQ(load(), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to get file info\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000005\r\n");
    EXPECT_EQ(own.open, 0);
}

TEST_F(Initrd, ChunkedReads) {
    own.files[u"big"] = bytes_of(2 * MiB + MiB / 2, 5);
    set_options(u"initrd=big");
    uint64_t a = 0, s = 0;
    ASSERT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, all_ones, all_ones, &a, &s), EFI_SUCCESS);
    // 2.5 MiB is asked for in 1 MiB pieces; with efi_opt_nochunk set, the whole size goes in one
    // Read.
    EXPECT_EQ(own.reads, (std::vector<uint64_t>{MiB, MiB, MiB / 2}));
    EXPECT_EQ(std::memcmp(fw.page_host(a), own.files[u"big"].data(), s), 0);
    own.reads.clear();
    efi_opt_nochunk = 1;
    ASSERT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, all_ones, all_ones, &a, &s), EFI_SUCCESS);
    EXPECT_EQ(own.reads, (std::vector<uint64_t>{2 * MiB + MiB / 2}));
}

TEST_F(Initrd, ShortReadsAreContinued) {
    own.files[u"f"] = bytes_of(10000, 5);
    own.read_limit = 3000;
    set_options(u"initrd=f");
    uint64_t a = 0, s = 0;
    ASSERT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, all_ones, all_ones, &a, &s), EFI_SUCCESS);
    // Each request asks for the remainder: 10000, then 7000 after 3000 arrived, then 4000, then
    // 1000.
    EXPECT_EQ(own.reads, (std::vector<uint64_t>{10000, 7000, 4000, 1000}));
    EXPECT_EQ(std::memcmp(fw.page_host(a), own.files[u"f"].data(), s), 0);
}

TEST_F(Initrd, ReadWithoutProgressFails) {
    own.files[u"f"] = bytes_of(10000, 5);
    own.read_limit = 0;
    set_options(u"initrd=f");
    // A Read that succeeds but returns zero bytes ends the load with EFI_LOAD_ERROR.
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to read file\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(own.open, 0);
}

TEST_F(Initrd, FailureOnTheSecondFileReleasesEverything) {
    own.files[u"a"] = bytes_of(5000, 1);
    own.files[u"b"] = bytes_of(5000, 2);
    // File a (5000 bytes) takes read call 1, so call 2 is the first read of b.
    own.fail_read_call = 2;
    set_options(u"initrd=a initrd=b");
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(own.open, 0);
    // The block for both files was allocated whole: its pages all go back.
    ASSERT_FALSE(fw.freed_pages.empty());
    // 10000 bytes rounded up to 4096-byte pages gives 3 pages.
    EXPECT_EQ(fw.freed_pages.back().second, 3u);
}

TEST_F(Initrd, SoftLimitFirstThenHard) {
    fw.map.clear();
    // The low region is only 16 KiB, so a 1 MiB file cannot fit under the soft limit, and the
    // second AllocatePages lands above 4 GiB.
    fw.add_memory(0x100000, 16 * 1024);
    fw.add_memory(0x100000000ull, 64 * MiB);
    own.files[u"a"] = bytes_of(MiB, 1);
    set_options(u"initrd=a");
    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    EXPECT_GE(out->base, 0x100000000u);
    EXPECT_EQ(fw.count("AllocatePages"), 2);
    // Another failure under the soft limit is not retried.
    fw.fail("AllocatePages", 3, EFI_DEVICE_ERROR);
    EXPECT_EQ(load(), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.count("AllocatePages"), 3);
    EXPECT_NE(fw.console_text().find("EFI stub: ERROR: Failed to allocate memory for files\r\n"), std::string::npos);
}

TEST_F(Initrd, DevicePathNamesAnotherVolume) {
    with_text_to_path();
    other.files[u"boot\\initrd"] = bytes_of(42, 9);
    // The "dev:" text converts to a hardware node followed by a file-path node, which the hook
    // routes to the other volume.
    set_options(u"initrd=dev:boot/initrd");
    efi_initrd_location* out = nullptr;
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    EXPECT_EQ(out->size, 42u);
    EXPECT_TRUE(own.opened.empty());
    EXPECT_EQ(other.open, 0);
    // The protocol was looked up once and kept.
    set_options(u"initrd=dev:boot/initrd initrd=dev:boot/initrd");
    fw.calls.clear();
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    EXPECT_EQ(out->size, 84u);
    EXPECT_EQ(fw.count("LocateProtocol"), 2);  // for the TPM and the confidential-computing protocol only
}

// The file-path node left after the device names the file, its separators
// turned into backslashes; a path longer than the name buffer is cut at 255
// units and still ends with its NUL.
TEST_F(Initrd, FilePathNodeNamesTheFile) {
    const struct {
        const char* what;
        std::u16string path;
        std::u16string opened;
    } rows[] = {
        {"a short path", u"boot/initrd", u"boot\\initrd"},
        {"255 units", std::u16string(255, u'p'), std::u16string(255, u'p')},
        {"a 600-byte path", std::u16string(300, u'q'), std::u16string(255, u'q')},
    };
    with_text_to_path();
    const auto data = bytes_of(42, 9);
    // any_name makes every Open on the other volume return these 42 bytes, so only the name passed
    // to Open is checked.
    other.any_name = &data;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // aliases() is static and cleared only when text_to_path is destroyed, so each row
        // overwrites the same entry.
        fake::path_from_text::aliases()[u"dev:alias"] = u"dev:" + r.path;
        set_options(u"initrd=dev:alias");
        other.opened.clear();
        efi_initrd_location* out = nullptr;
        ASSERT_EQ(load(&out), EFI_SUCCESS);
        EXPECT_EQ(out->size, 42u);
        EXPECT_EQ(other.opened, std::vector<std::u16string>{r.opened});
        EXPECT_TRUE(own.opened.empty());
    }
}

TEST_F(Initrd, PlainNamesFallBackToTheImageVolume) {
    with_text_to_path();
    own.files[u"initrd.img"] = bytes_of(42, 9);
    set_options(u"initrd=initrd.img");
    efi_initrd_location* out = nullptr;
    // The name converts to a bare file-path node; the hook rejects it, and the image's own volume
    // is used.
    ASSERT_EQ(load(&out), EFI_SUCCESS);
    EXPECT_EQ(out->size, 42u);
}

TEST_F(Initrd, UnexpectedNodeAfterTheDevice) {
    with_text_to_path();
    set_options(u"initrd=odd:");
    // After the hook skips the first hardware node, the next node is type 1 subtype 2 rather than
    // a file path, so the load ends with EFI_LOAD_ERROR and a warning naming that node.
    EXPECT_EQ(load(), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: WARNING: Unexpected device path node type: (1, 2)\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
}

TEST_F(Initrd, DeviceWithoutFileSystemBootsWithoutInitrd) {
    image.DeviceHandle = fw.new_handle();
    set_options(u"initrd=a");
    efi_initrd_location* out = nullptr;
    // A device without a file system only logs the error; the loader still reports success, with
    // no initrd.
    EXPECT_EQ(load(&out), EFI_SUCCESS);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    own.open_volume_status = EFI_DEVICE_ERROR;
    image.DeviceHandle = device;
    fw.clear_console();
    // A failing OpenVolume, by contrast, is returned to the caller.
    EXPECT_EQ(load(&out), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: ERROR: Failed to open volume\r\n"
              "EFI stub: ERROR: Failed to load initrd: 0x8000000000000007\r\n");
}

TEST_F(Initrd, TableFailuresReleaseTheInitrd) {
    own.files[u"a"] = bytes_of(100, 1);
    set_options(u"initrd=a");
    fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
    // A failed table install returns its status after the initrd pages and the pooled location are
    // freed.
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pages_held(), 0u);
    EXPECT_EQ(fw.pool_live(), 0u);
    fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pages_held(), 0u);
}

TEST_F(Initrd, NullOutPointers) {
    uint64_t a;
    // A null address or size out-pointer is rejected.
    EXPECT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, 0, 0, &a, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(efi_load_option_files(&image, efi_text(u"initrd="), 14, 0, 0, nullptr, &a), EFI_INVALID_PARAMETER);
    // No loaded image: no initrd.
    EXPECT_EQ(efi_locate_and_measure_initrd(nullptr, 0, all_ones, nullptr), EFI_SUCCESS);
}

}  // namespace
