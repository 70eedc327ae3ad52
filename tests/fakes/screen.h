// A text screen and boot parameter page for console tests: a fake VGA text
// buffer mapped at the physical address the console writes to, and a page
// made active.
#pragma once
#include <string>

#include "fakes/fake_machine.h"
#include "fakes/sim_memory.h"
#include "runtime/boot_page.h"
#include "runtime/console.h"

namespace varnu::fake {

struct text_screen {
    loader_info_page page{};
    phys_window vram;

    // The console state of an enclosing screen, given back at the end.
    loader_info_page* saved_page = active_loader_page;
    int32_t saved_cols = screen_cols, saved_rows = screen_rows;
    uint64_t saved_buffer = text_buffer_addr;
    uint16_t saved_crtc = crtc_port;

    text_screen(int cols, int rows, uint8_t mode = 3)
        : vram(mode == 7 ? 0xb0000 : 0xb8000, 0x8000, 0) {
        the_machine().reset();
        page.video.text_cols = (uint8_t)cols;
        page.video.text_rows = (uint8_t)rows;
        page.video.text_mode = mode;
        // Attribute bytes 0x07 so tests can see that only characters change.
        for (size_t i = 1; i < vram.size(); i += 2) vram.host()[i] = 0x07;
        for (size_t i = 0; i < vram.size(); i += 2) vram.host()[i] = ' ';
        active_loader_page = &page;
        console_setup_from_page(&page);
    }
    ~text_screen() {
        screen_cols = saved_cols;
        screen_rows = saved_rows;
        text_buffer_addr = saved_buffer;
        crtc_port = saved_crtc;
        active_loader_page = saved_page;
    }

    // One row of the screen as text, trailing spaces removed.
    std::string row(int r) const {
        std::string s;
        auto* v = const_cast<phys_window&>(vram).host();
        for (int c = 0; c < page.video.text_cols; c++) s += (char)v[2 * (r * page.video.text_cols + c)];
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
    std::string all() const {
        std::string s;
        for (int r = 0; r < page.video.text_rows; r++) s += row(r) + "|";
        return s;
    }
};

}  // namespace varnu::fake
