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

}  // namespace varnu
