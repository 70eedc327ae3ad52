// Fuzz target for what the UEFI front end reads from its load options.
// Input: one selector byte, then the data.
//  - selector bit 0 clear: the data are the load options, exactly that many
//    bytes with nothing after them. They go through the command-line
//    conversion (boot-option records, UTF-16 sizes, the length cut), the
//    option words and the "initrd=" file
//    scan, against a fake firmware whose volume opens every name (as an
//    empty file, or with selector bit 1 a 3-byte one).
//  - selector bit 0 set: the data are the text after "video=efifb:".
#include <cstdint>
#include <cstring>
#include <vector>

#include "efi/cmdline.h"
#include "efi/console.h"
#include "efi/display.h"
#include "efi/fake_firmware.h"
#include "efi/fake_fs.h"
#include "efi/initrd.h"
#include "efi/options.h"
#include "confidential/mem_accept.h"

using namespace varnu;

// The memory map's code can accept memory; nothing fuzzed here reaches it,
// and the platform's acceptance is not part of this program.
void varnu::accept_phys_range(uint64_t, uint64_t) { __builtin_trap(); }

namespace {

void reset_options() {
    efi_opt_nokaslr = efi_opt_noinitrd = efi_opt_no5lvl = efi_opt_nochunk = efi_opt_novamap = 0;
    efi_spare_flag = 0;
    efi_disable_pci_dma = 1;
    efi_opt_mem_encrypt = 0;
    efi_log_level = 5;
    efi_video_request = {};
    efi_text_to_path_proto = nullptr;
    efi_cmdline_reset_warnings_for_test();
}

void load_options(const uint8_t* data, size_t size, bool files_have_bytes) {
    fake::firmware fw;
    fw.add_memory(0x100000, 1 << 24);
    fake::volume volume;
    std::vector<uint8_t> file(files_have_bytes ? 3 : 0, 0x5a);
    volume.any_name = &file;
    efi_handle device = fw.new_handle();
    fw.add_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.proto);
    fw.install();

    // Exactly the firmware's bytes: AddressSanitizer sees any read past them.
    auto* options = new uint8_t[size ? size : 1];
    if (size) std::memcpy(options, data, size);
    efi_loaded_image_protocol image{};
    image.LoadOptions = options;
    image.LoadOptionsSize = (uint32_t)size;
    image.DeviceHandle = device;

    uint64_t line = efi_build_utf8_cmdline(&image);
    if (!line) __builtin_trap();
    const char* text = reinterpret_cast<const char*>(line);
    size_t block = fw.pool[(void*)text].size;
    if (!memchr(text, 0, block) || strlen(text) > efi_cmdline_limit) __builtin_trap();
    if (efi_read_option_words(text) != EFI_SUCCESS) __builtin_trap();

    uint64_t address = 0, bytes = 0;
    efi_status status = efi_load_option_files(&image, efi_text(u"initrd="), 14, ~0ull, ~0ull, &address, &bytes);
    if (status == EFI_SUCCESS && (!bytes || bytes % file.size())) __builtin_trap();
    if (status != EFI_SUCCESS && status != EFI_NOT_READY) __builtin_trap();
    if (volume.open) __builtin_trap();
    delete[] options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    uint8_t selector = data[0];
    data++;
    size--;
    reset_options();
    if (selector & 1) {
        std::vector<char> text(data, data + size);
        text.push_back(0);
        efi_parse_video_request(text.data());
    } else {
        load_options(data, size, selector & 2);
    }
    return 0;
}
