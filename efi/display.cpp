#include "efi/display.h"

#include "runtime/strlib.h"

namespace varnu {

efi_video_request_record efi_video_request;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool item_ends(const char* p) { return *p == 0 || *p == ','; }

bool parse_mode_number(const char* p, efi_video_request_record* out) {
    if (strncmp(p, "mode=", 5)) return false;
    char* end;
    uint64_t mode = strtoull(p + 5, &end, 0);
    if (!item_ends(end)) return false;
    *out = {VIDEO_REQUEST_MODE, (uint32_t)mode, 0, 0, 0};
    return true;
}

bool parse_resolution(const char* p, efi_video_request_record* out) {
    if (!is_digit(*p)) return false;
    char* end;
    uint32_t width = (uint32_t)strtoull(p, &end, 10);
    if (end[0] != 'x' || !is_digit(end[1])) return false;
    uint32_t height = (uint32_t)strtoull(end + 1, &end, 10);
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

bool parse_word(const char* p, const char* word, uint32_t kind, efi_video_request_record* out) {
    size_t n = strlen(word);
    if (strncmp(p, word, n) || !item_ends(p + n)) return false;
    *out = {kind, 0, 0, 0, 0};
    return true;
}

}  // namespace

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
