/*
 * Turns a comma-separated video request into a graphics mode and describes the resulting screen
 * for the kernel. efi_parse_video_request stores the last recognised item in efi_video_request.
 * Later, efi_configure_display picks a graphics handle, lets choose_mode map the request to a mode
 * number, sets that mode if it differs from the current one, and writes the framebuffer layout and
 * EDID into the caller's buffers. efi_gop_scan_modes queries each mode in turn, frees its
 * information block and stops at the first one a predicate accepts. Predicates that always return
 * false use it only for their side effect on the context.
 */
#include "efi/display.h"

#include "efi/console.h"
#include "efi/system_table.h"
#include "runtime/strlib.h"

namespace varnu {

// A kind that matches no case in choose_mode leaves the mode unchanged.
efi_video_request_record efi_video_request;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool item_ends(const char* p) { return *p == 0 || *p == ','; }

// strtoull with base 0 accepts decimal, 0x hex or leading-0 octal, so "mode=0x10" gives 16; the
// value is cut to 32 bits.
bool parse_mode_number(const char* p, efi_video_request_record* out) {
    if (strncmp(p, "mode=", 5)) return false;
    char* end;
    uint64_t mode = strtoull(p + 5, &end, 0);
    if (!item_ends(end)) return false;
    *out = {VIDEO_REQUEST_MODE, (uint32_t)mode, 0, 0, 0};
    return true;
}

// Accepts WIDTHxHEIGHT with an optional -rgb, -bgr or -DEPTH suffix: "1024x768-24" gives width
// 1024, height 768, format -1 and depth 24.
bool parse_resolution(const char* p, efi_video_request_record* out) {
    if (!is_digit(*p)) return false;
    char* end;
    uint32_t width = (uint32_t)strtoull(p, &end, 10);
    // A digit must follow 'x', so "1024x" is rejected rather than read as height 0.
    if (end[0] != 'x' || !is_digit(end[1])) return false;
    uint32_t height = (uint32_t)strtoull(end + 1, &end, 10);
    // -1 means any format and 0 any depth, which is how efi_gop_mode_matches_size tests them.
    int32_t format = -1;
    uint8_t depth = 0;
    if (*end == '-') {
        end++;
        if (!strncmp(end, "rgb", 3)) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            end += 3;
        } else if (!strncmp(end, "bgr", 3)) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            end += 3;
        } else if (is_digit(*end)) {
            depth = (uint8_t)strtoull(end, &end, 10);
        } else {
            return false;
        }
    }
    if (!item_ends(end)) return false;
    *out = {VIDEO_REQUEST_RESOLUTION, width, height, format, depth};
    return true;
}

// The word must be the whole item: "autox" fails because item_ends rejects the 'x'.
bool parse_word(const char* p, const char* word, uint32_t kind, efi_video_request_record* out) {
    size_t n = strlen(word);
    if (strncmp(p, word, n) || !item_ends(p + n)) return false;
    *out = {kind, 0, 0, 0, 0};
    return true;
}

}  // namespace

// Unrecognised items are skipped and a later item overwrites an earlier one, so "list,foo,auto"
// ends as an auto request. An item ends only at a comma or NUL, so an item followed by a space is
// not recognised.
void efi_parse_video_request(const char* text) {
    while (*text) {
        efi_video_request_record request;
        if (parse_mode_number(text, &request) || parse_resolution(text, &request) ||
            parse_word(text, "auto", VIDEO_REQUEST_AUTO, &request) ||
            parse_word(text, "list", VIDEO_REQUEST_LIST, &request))
            efi_video_request = request;
        const char* comma = strchr(text, ',');
        if (!comma) break;
        text = comma + 1;
    }
}

}  // namespace varnu

// ---- the graphics output ----

namespace varnu {

namespace {

constexpr uint8_t display_kind_efi = 0x70;
constexpr uint32_t gfx_caps_linear = 1u << 0;
constexpr uint32_t gfx_caps_above_4g = 1u << 1;
// 10 seconds in microseconds; efi_key_or_timeout turns it into timer units.
constexpr uint64_t list_wait_us = 10000000;

// Formats up to and including the bitmask value count as usable; blt-only and unknown values do
// not.
bool usable_format(uint32_t format) { return format <= PixelBitMask; }

efi_graphics_output_protocol* gop_of(efi_handle handle) {
    void* interface = nullptr;
    if (efi_boot()->HandleProtocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
        return nullptr;
    return static_cast<efi_graphics_output_protocol*>(interface);
}

// The console's output when it has a usable mode, else the first usable one.
efi_handle choose_handle(efi_status* status) {
    // A console-out handle whose current mode is usable wins at once; otherwise the first usable
    // handle is kept. Both null means there is none, and the caller reports EFI_NOT_FOUND.
    efi_boot_services* bs = efi_boot();
    efi_handle* handles = nullptr;
    uint64_t count = 0;
    *status = bs->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
    if (*status != EFI_SUCCESS) {
        // Freed even on failure, in case the firmware filled it.
        if (handles) bs->FreePool(handles);
        return nullptr;
    }
    efi_handle chosen = nullptr, first = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        efi_graphics_output_protocol* gop = gop_of(handles[i]);
        // Only the current mode's format is checked, so a handle whose current mode is unusable is
        // skipped even if other modes would do.
        if (!gop || !usable_format(gop->Mode->Info->PixelFormat)) continue;
        void* console;
        if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS) {
            chosen = handles[i];
            break;
        }
        if (!first) first = handles[i];
    }
    bs->FreePool(handles);
    return chosen ? chosen : first;
}

// Every problem falls back to the current mode after a message, so a bad request never stops the
// boot.
uint32_t mode_for_number(efi_graphics_output_protocol* gop, uint32_t wanted) {
    uint32_t current = gop->Mode->Mode;
    if (wanted == current) return current;
    if (wanted >= gop->Mode->MaxMode) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    efi_graphics_output_mode_information* info;
    uint64_t info_size;
    if (gop->QueryMode(gop, wanted, &info_size, &info) != EFI_SUCCESS) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Couldn't get mode information\n");
        return current;
    }
    // Copied out before FreePool releases info.
    uint32_t format = info->PixelFormat;
    efi_boot()->FreePool(info);
    if (!usable_format(format)) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

// Prints every mode, marking the current one by passing it as the scan context, waits for a key or
// 10 seconds and keeps the current mode.
uint32_t list_modes(efi_graphics_output_protocol* gop) {
    uint32_t current = gop->Mode->Mode;
    efi_console_printf("Available graphics modes are 0-%u\n", gop->Mode->MaxMode - 1);
    efi_console_write_utf8("  * = current mode\n  - = unusable mode\n");
    efi_gop_scan_modes(gop, efi_gop_print_mode_line, reinterpret_cast<void*>((uintptr_t)current));
    efi_console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    efi_input_key key;
    efi_status status = efi_key_or_timeout(list_wait_us, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        efi_console_printf(EFI_MSG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        efi_boot()->Stall(list_wait_us);
    }
    return current;
}

uint32_t choose_mode(efi_graphics_output_protocol* gop) {
    uint32_t current = gop->Mode->Mode;
    switch (efi_video_request.kind) {
    case VIDEO_REQUEST_MODE:
        return mode_for_number(gop, efi_video_request.mode_or_width);
    case VIDEO_REQUEST_RESOLUTION:
        // The current mode is tested first to avoid a switch. Otherwise the scan returns the first
        // match, or the current mode passed as context when none matches.
        if (efi_gop_mode_matches_size(gop->Mode->Info, current, nullptr)) return current;
        return efi_gop_scan_modes(gop, efi_gop_mode_matches_size, reinterpret_cast<void*>((uintptr_t)current));
    case VIDEO_REQUEST_AUTO: {
        // The search starts from the current mode with no area, so that the
        // mode stays as it is when no mode answers as usable.
        efi_gop_best_mode best{current, 0, 0};
        // The predicate never stops the scan, so the answer comes from best, not from the scan's
        // return.
        efi_gop_scan_modes(gop, efi_gop_keep_largest_mode, &best);
        return best.mode;
    }
    case VIDEO_REQUEST_LIST:
        return list_modes(gop);
    default:
        return current;
    }
}

void describe_mode(const efi_graphics_output_protocol_mode* mode, video_state_block* si) {
    const efi_graphics_output_mode_information* info = mode->Info;
    si->display_kind = display_kind_efi;
    si->gfx_width = (uint16_t)info->HorizontalResolution;
    si->gfx_height = (uint16_t)info->VerticalResolution;
    si->gfx_addr_low = (uint32_t)mode->FrameBufferBase;
    si->gfx_addr_high = (uint32_t)(mode->FrameBufferBase >> 32);
    // gfx_caps is only ORed into, so it relies on the caller having zeroed the block.
    if (si->gfx_addr_high) si->gfx_caps |= gfx_caps_above_4g;
    si->gfx_pages = 1;

    uint8_t* layout = si->gfx_channel_layout;  // size, position for red, green, blue, reserved
    uint32_t line;
    if (info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor ||
        info->PixelFormat == PixelBlueGreenRedReserved8BitPerColor) {
        bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        // For RGB, red sits lowest: red 0, green 8, blue 16, reserved 24; BGR swaps red and blue.
        const uint8_t positions[4] = {uint8_t(rgb ? 0 : 16), 8, uint8_t(rgb ? 16 : 0), 24};
        for (int i = 0; i < 4; i++) {
            layout[2 * i] = 8;
            layout[2 * i + 1] = positions[i];
        }
        si->gfx_bpp = 32;
        line = info->PixelsPerScanLine * 4;
    } else {
        const efi_pixel_bitmask& m = info->PixelInformation;
        const uint32_t masks[4] = {m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask};
        uint32_t bpp = 0;
        for (int i = 0; i < 4; i++) {
            // Masks 0xf800, 0x7e0, 0x1f and 0 give sizes 5, 6, 5 and 0, so bpp is 16.
            efi_split_color_mask(masks[i], &layout[2 * i + 1], &layout[2 * i]);
            bpp += layout[2 * i];
        }
        si->gfx_bpp = (uint16_t)bpp;
        // The stride in bytes: 16 bits and 1920 pixels per line give 3840.
        line = (si->gfx_bpp * info->PixelsPerScanLine) >> 3;
    }
    si->gfx_stride = (uint16_t)line;
    si->gfx_bytes = (uint32_t)si->gfx_height * si->gfx_stride;
    si->gfx_caps |= gfx_caps_linear;
}

void copy_edid(efi_handle handle, uint8_t* edid) {
    efi_boot_services* bs = efi_boot();
    void* interface = nullptr;
    // Active EDID is preferred over discovered EDID.
    if (bs->HandleProtocol(handle, &EFI_EDID_ACTIVE_PROTOCOL_GUID, &interface) != EFI_SUCCESS &&
        bs->HandleProtocol(handle, &EFI_EDID_DISCOVERED_PROTOCOL_GUID, &interface) != EFI_SUCCESS)
        interface = nullptr;
    auto* e = static_cast<efi_edid_protocol*>(interface);
    // A block shorter than the page's field leaves it zeroed rather than partly copied.
    if (e && e->Edid && e->SizeOfEdid >= sizeof(loader_info_page::display_edid))
        memcpy(edid, e->Edid, sizeof(loader_info_page::display_edid));
    else
        memset(edid, 0, sizeof(loader_info_page::display_edid));
}

}  // namespace

bool efi_str_has_prefix(const char* text, const char* prefix) { return !strncmp(text, prefix, strlen(prefix)); }

// Counts from the lowest to the highest set bit, so any gap inside is included: 0x00ff0000 gives
// position 16 and size 8.
void efi_split_color_mask(uint32_t mask, uint8_t* position, uint8_t* size) {
    if (!mask) {
        *position = *size = 0;
        return;
    }
    *position = (uint8_t)__builtin_ctz(mask);
    *size = (uint8_t)(31 - __builtin_clz(mask) + 1 - *position);
}

// Formats other than bitmask count as 32 bits. For bitmask, the span of all masks together:
// 0xf800|0x7e0|0x1f = 0xffff gives 16.
uint8_t efi_gop_mode_depth(uint32_t pixel_format, const efi_pixel_bitmask& m) {
    if (pixel_format != PixelBitMask) return 32;
    uint32_t all = m.RedMask | m.GreenMask | m.BlueMask | m.ReservedMask;
    if (!all) return 0;
    return (uint8_t)(31 - __builtin_clz(all) + 1 - __builtin_ctz(all));
}

// Modes that QueryMode cannot describe are skipped. With no hit, the context pointer itself comes
// back as the result, so callers that want a fallback mode pass it as the context.
uint32_t efi_gop_scan_modes(efi_graphics_output_protocol* gop, efi_gop_predicate predicate, void* context) {
    uint32_t count = gop->Mode->MaxMode;
    for (uint32_t mode = 0; mode < count; mode++) {
        efi_graphics_output_mode_information* info;
        uint64_t info_size;
        if (gop->QueryMode(gop, mode, &info_size, &info) != EFI_SUCCESS) continue;
        bool hit = predicate(info, mode, context);
        efi_boot()->FreePool(info);
        if (hit) return mode;
    }
    return (uint32_t)(uintptr_t)context;
}

// Reads the request from efi_video_request; the mode number and context are unused.
bool efi_gop_mode_matches_size(const efi_graphics_output_mode_information* info, uint32_t, void*) {
    const efi_video_request_record& r = efi_video_request;
    return usable_format(info->PixelFormat) && info->HorizontalResolution == r.mode_or_width &&
           info->VerticalResolution == r.height && (r.pixel_format == -1 || (uint32_t)r.pixel_format == info->PixelFormat) &&
           (r.depth == 0 || r.depth == efi_gop_mode_depth(info->PixelFormat, info->PixelInformation));
}

bool efi_gop_keep_largest_mode(const efi_graphics_output_mode_information* info, uint32_t mode, void* context) {
    auto* best = static_cast<efi_gop_best_mode*>(context);
    if (!usable_format(info->PixelFormat)) return false;
    uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    uint8_t depth = efi_gop_mode_depth(info->PixelFormat, info->PixelInformation);
    // Ties in area go to the greater depth: with 1920x1080 at 24 stored, another 1920x1080 at 32
    // replaces it.
    if (area > best->area || (area == best->area && depth > best->depth)) *best = {mode, area, depth};
    return false;
}

bool efi_gop_print_mode_line(const efi_graphics_output_mode_information* info, uint32_t mode, void* context) {
    // Index 4 covers any format above blt-only. %.0hhu prints nothing for depth 0, so only bitmask
    // modes show a number.
    static const char format_words[5][4] = {"rgb", "bgr", "", "blt", "xxx"};
    uint32_t format = info->PixelFormat;
    const char* word = format_words[format < 4 ? format : 4];
    uint8_t depth = format == PixelBitMask ? efi_gop_mode_depth(format, info->PixelInformation) : 0;
    efi_console_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
                       mode == (uint32_t)(uintptr_t)context ? '*' : ' ', usable_format(format) ? ' ' : '-',
                       info->HorizontalResolution, info->VerticalResolution, word, depth);
    return false;
}

// Waits on the key event and a one-shot timer together. Index 0 means a key arrived and is read;
// any other index is reported as EFI_TIMEOUT.
efi_status efi_key_or_timeout(uint64_t microseconds, efi_input_key* key) {
    efi_simple_text_input_protocol* in = efi_st_ref->ConIn;
    if (!in) return EFI_UNSUPPORTED;
    efi_boot_services* bs = efi_boot();
    efi_event timer;
    efi_status status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS) return status;
    // SetTimer counts in 100 ns units, so 10000000 microseconds become 100000000.
    status = bs->SetTimer(timer, TimerRelative, microseconds * 10);
    if (status == EFI_SUCCESS) {
        efi_event events[2] = {in->WaitForKey, timer};
        uint64_t index;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS) status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
    }
    // Reached on every path after creation, so the timer never leaks.
    bs->CloseEvent(timer);
    return status;
}

efi_status efi_configure_display(video_state_block* screen, uint8_t* edid) {
    efi_status status;
    efi_handle handle = choose_handle(&status);
    // A failed search returns its status, and no usable handle gives EFI_NOT_FOUND; either way
    // screen and edid are left untouched.
    if (status != EFI_SUCCESS) return status;
    if (!handle) return EFI_NOT_FOUND;
    efi_graphics_output_protocol* gop = gop_of(handle);
    if (!gop) return EFI_NOT_FOUND;

    uint32_t mode = choose_mode(gop);
    // A failed switch is only reported; the block then describes whatever mode is current.
    if (mode != gop->Mode->Mode && gop->SetMode(gop, mode) != EFI_SUCCESS)
        efi_console_printf(EFI_MSG_ERR "ERROR: Failed to set requested mode\n");
    if (screen) describe_mode(gop->Mode, screen);
    if (edid) copy_edid(handle, edid);
    return EFI_SUCCESS;
}

}  // namespace varnu
