// The framebuffer handed to the kernel: the choice of a Graphics Output
// Protocol instance and mode, the mode's description in the boot parameter
// page's screen block, and the display's EDID.
#pragma once
#include "efi/efi_protocols.h"
#include "runtime/loader_info_page.h"

namespace varnu {

enum : uint32_t {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,        // a mode number
    VIDEO_REQUEST_RESOLUTION = 2,  // width x height, optional format or depth
    VIDEO_REQUEST_AUTO = 3,        // the largest mode
    VIDEO_REQUEST_LIST = 4,        // list the modes and wait
};

struct efi_video_request_record {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;  // -1 any, 0 RGB, 1 BGR
    uint8_t depth;         // bits per pixel, 0 any
};

// Written only by efi_parse_video_request ("video=efifb:..." options).
extern efi_video_request_record efi_video_request;

// Parses the comma list after "efifb:"; each item that parses completely
// replaces the request, the others are skipped.
void efi_parse_video_request(const char* text);

// Picks a graphics output (the console's when it has a usable mode), sets
// the requested mode and describes the current one in *screen and the
// display's EDID in edid (128 bytes); either may be null. EFI_NOT_FOUND when
// no usable graphics output exists.
efi_status efi_configure_display(video_state_block* screen, uint8_t* edid);

using efi_gop_predicate = bool (*)(const efi_graphics_output_mode_information* info, uint32_t mode, void* context);

// The first mode (in number order) whose information satisfies the
// predicate; without one, the context taken as a 32-bit mode number.
uint32_t efi_gop_scan_modes(efi_graphics_output_protocol* gop, efi_gop_predicate predicate, void* context);

// The request's size, format and depth.
bool efi_gop_mode_matches_size(const efi_graphics_output_mode_information* info, uint32_t mode, void* context);
// Keeps the largest usable mode (then the deepest) in an efi_gop_best_mode.
bool efi_gop_keep_largest_mode(const efi_graphics_output_mode_information* info, uint32_t mode, void* context);
// Prints one line of the mode listing; context: the current mode number.
bool efi_gop_print_mode_line(const efi_graphics_output_mode_information* info, uint32_t mode, void* context);

struct efi_gop_best_mode {
    uint32_t mode;
    uint32_t area;
    uint8_t depth;
};

// Bits per pixel: 32 unless the format is a bit mask, then the span of the
// masks' set bits.
uint8_t efi_gop_mode_depth(uint32_t pixel_format, const efi_pixel_bitmask& masks);
// Position of the lowest set bit and the span up to the highest; 0, 0 for 0.
void efi_split_color_mask(uint32_t mask, uint8_t* position, uint8_t* size);
bool efi_str_has_prefix(const char* text, const char* prefix);

// Waits for a key stroke or the time, in microseconds: EFI_SUCCESS with the
// key, EFI_TIMEOUT, EFI_UNSUPPORTED without console input.
efi_status efi_key_or_timeout(uint64_t microseconds, efi_input_key* key);

}  // namespace varnu
