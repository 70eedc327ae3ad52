/*
 * Copies the command line into pool memory, walks it parameter by parameter through
 * split_next_param and passes each name and value to apply_option, which sets the option
 * variables. An "efi" value is searched word by word in apply_efi_list. Options apply in line
 * order, so the later of two wins: "quiet efi=debug" leaves efi_log_level at 10.
 */
#include "efi/options.h"

#include "efi/console.h"
#include "efi/display.h"
#include "efi/system_table.h"
#include "runtime/cmdline.h"
#include "runtime/strlib.h"

namespace varnu {

uint8_t efi_opt_nokaslr;
uint8_t efi_opt_noinitrd;
uint8_t efi_opt_no5lvl;
int32_t efi_opt_mem_encrypt;
uint8_t efi_opt_nochunk;
uint8_t efi_opt_novamap;
uint8_t efi_spare_flag;
uint8_t efi_disable_pci_dma = 1;

uint8_t efi_spare_flag_is_clear() { return efi_spare_flag ^ 1; }

namespace {

constexpr size_t option_text_limit = 2047;
constexpr char video_driver_prefix[] = "efifb:";

void apply_efi_list(const char* list) {
    // Assigned, not accumulated, so only the last "efi" option decides it, while novamap keeps any
    // earlier setting.
    efi_opt_nochunk = list_has_word(list, "nochunk");
    efi_opt_novamap |= list_has_word(list, "novamap");
    efi_spare_flag = 0;
    if (list_has_word(list, "disable_early_pci_dma")) efi_disable_pci_dma = 1;
    // Tested after the enabling word, so a list holding both ends with 0.
    if (list_has_word(list, "no_disable_early_pci_dma")) efi_disable_pci_dma = 0;
    if (list_has_word(list, "debug")) efi_log_level = 10;
}

void apply_option(const char* name, const char* value) {
    if (!strcmp(name, "nokaslr")) {
        efi_opt_nokaslr = 1;
    } else if (!strcmp(name, "quiet")) {
        efi_log_level = 3;
    } else if (!strcmp(name, "noinitrd")) {
        efi_opt_noinitrd = 1;
    } else if (!strcmp(name, "no5lvl")) {
        efi_opt_no5lvl = 1;
    } else if (!strcmp(name, "mem_encrypt")) {
        // A bare "mem_encrypt" changes nothing, and a value with neither word keeps the earlier
        // setting; with both, "on" is tested first and wins.
        if (!value) return;
        if (list_has_word(value, "on"))
            efi_opt_mem_encrypt = 1;
        else if (list_has_word(value, "off"))
            efi_opt_mem_encrypt = -1;
    } else if (!strcmp(name, "efi")) {
        if (value) apply_efi_list(value);
    } else if (!strcmp(name, "video")) {
        size_t n = strlen(video_driver_prefix);
        // Only efifb requests are taken, passed on without their six-byte prefix; other video
        // values are ignored here.
        if (value && !strncmp(value, video_driver_prefix, n)) efi_parse_video_request(value + n);
    }
}

}  // namespace

efi_status efi_read_option_words(const char* text) {
    if (!text) return EFI_SUCCESS;
    // Text past 2047 bytes is dropped, so a word cut at that point is read in its shortened form.
    size_t len = strnlen(text, option_text_limit);
    char* copy;
    // One byte more than the text, for the terminator written below.
    efi_status status = efi_boot()->AllocatePool(EfiLoaderData, len + 1, reinterpret_cast<void**>(&copy));
    if (status != EFI_SUCCESS) return status;
    memcpy(copy, text, len);
    copy[len] = 0;

    char* cursor = first_nonspace(copy);
    while (*cursor) {
        char *name, *value;
        cursor = split_next_param(cursor, &name, &value);
        // The rest of the line belongs to the kernel.
        if (!value && !strcmp(name, "--")) break;
        apply_option(name, value);
    }
    efi_boot()->FreePool(copy);
    return EFI_SUCCESS;
}

}  // namespace varnu
