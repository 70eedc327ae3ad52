// Video mode selection of the setup program and the three adapters it
// knows modes through: the card's own text modes, the VESA BIOS extension
// and plain BIOS mode numbers found by trying them.
#pragma once
#include "runtime/types.h"

namespace varnu::setup {

struct video_mode_info {
    uint16_t mode;   // mode number
    uint16_t x;      // columns, or width in pixels
    uint16_t y;      // rows, or height in pixels
    uint16_t depth;  // bits per pixel; 0 for text modes
};
static_assert(sizeof(video_mode_info) == 8);

struct video_adapter {
    const char* name;
    int (*set_mode)(video_mode_info* mode);
    int (*probe)();
    video_mode_info* modes;
    int32_t nmodes;
    uint32_t unsafe;       // 1: probed only when the user asks for a scan
    uint16_t xmode_first;  // numbers no list holds that still reach set_mode
    uint16_t xmode_n;
};
constexpr int VIDEO_ADAPTERS = 3;
extern video_adapter video_adapter_table[VIDEO_ADAPTERS];

// Mode numbers.
constexpr uint16_t VIDEO_NORMAL = 0xffff;    // = 0x0f00
constexpr uint16_t VIDEO_EXTENDED = 0xfffe;  // = 0x0f01
constexpr uint16_t VIDEO_ASK = 0xfffd;       // prompt and menu
constexpr uint16_t VIDEO_CURRENT = 0x0f04;   // keep the current mode
constexpr uint16_t VIDEO_80x25 = 0x0f00;
constexpr uint16_t VIDEO_8POINT = 0x0f01;
constexpr uint16_t VIDEO_80x43 = 0x0f02;
constexpr uint16_t VIDEO_80x28 = 0x0f03;
constexpr uint16_t VIDEO_80x30 = 0x0f05;
constexpr uint16_t VIDEO_80x34 = 0x0f06;
constexpr uint16_t VIDEO_80x60 = 0x0f07;
constexpr uint16_t VIDEO_RECALC = 0x8000;    // recompute the vertical display end
constexpr uint16_t VIDEO_FIRST_BIOS = 0x0100;
constexpr uint16_t VIDEO_FIRST_VESA = 0x0200;

enum : uint32_t { ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2 };

struct video_state_record {
    uint32_t saved_cols, saved_rows;
    uint32_t saved_curx, saved_cury;
    uint32_t saved_data;  // offset of the saved screen in our segment; 0: none
    uint32_t text_seg;    // 0xb000 for mode 7, else 0xb800
    uint32_t graphic_mode;
    uint32_t do_restore;
    uint32_t force_rows, force_cols;  // 0: the BIOS data area's values
    uint32_t adapter_kind;
    uint8_t probed[2];
    alignas(4) uint8_t vesa_mode_info[256];
    alignas(4) uint8_t vesa_ctrl_info[256];
};
extern video_state_record video_state;

void pick_video_mode();
int video_set_mode(uint16_t mode);
void video_store_cursor();
void video_store_mode_params();
void video_probe_adapters(int unsafe);

// Adapters and their register routines.
int vga_probe();
int vga_set(video_mode_info* mode);
int vesa_probe();
int vesa_set(video_mode_info* mode);
int bios_probe();
int bios_set(video_mode_info* mode);
void vesa_store_edid();
int bios_try_mode(uint8_t mode);
int video_mode_known(uint16_t mode);
uint16_t vga_crtc_base();
uint8_t video_reg_read_indexed(uint16_t port, uint8_t index);
void video_reg_write_indexed(uint8_t value, uint16_t port, uint8_t index);
void vga_font_8x8();
void vga_font_8x14();
void vga_480_scanlines();
void vga_set_display_end(uint32_t lines);

}  // namespace varnu::setup
