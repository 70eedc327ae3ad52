/*
 * Drives the console's text output, number printing, warning and halt against a fake text screen.
 * Each test reads back the screen cells, the cursor column and row in the loader page, and the
 * CRTC port writes the fake machine recorded. The expected screen strings join the rows with '|'.
 * A zero-sized or oversized screen turns all output off, but fatal_halt still halts.
 */
#include "runtime/console.h"

#include <gtest/gtest.h>

#include "fakes/screen.h"

using namespace varnu;
using fake::port_access;
using fake::the_machine;

// The cursor position is row*cols+col. Register 14 takes its high byte and register 15 its low
// byte, each written through the data port at crtc+1.
static std::vector<port_access> cursor_writes(uint16_t crtc, uint32_t pos) {
    return {{crtc, 14, 1}, {(uint16_t)(crtc + 1), (pos >> 8) & 0xff, 1}, {crtc, 15, 1}, {(uint16_t)(crtc + 1), pos & 0xff, 1}};
}

TEST(Console, WritesAtTheCursorAndMovesTheHardwareCursor) {
    fake::text_screen s(10, 4);
    s.page.video.cursor_col = 2;
    s.page.video.cursor_row = 1;
    console_print("ab\ncd");
    // The text starts at row 1, column 2. The newline moves "cd" to row 2, which leaves the cursor
    // at column 2, row 2, or position 2*10+2 = 22.
    EXPECT_EQ(s.all(), "|  ab|cd||");
    EXPECT_EQ(s.page.video.cursor_col, 2);
    EXPECT_EQ(s.page.video.cursor_row, 2);
    EXPECT_EQ(the_machine().port_writes, cursor_writes(0x3d4, 22));
    EXPECT_EQ(s.vram.host()[1], 0x07);  // attributes untouched
}

TEST(Console, FullRowThenNewlineLeavesAnEmptyRow) {
    fake::text_screen s(4, 5);
    console_print("abcd\nx");
    EXPECT_EQ(s.all(), "abcd||x|||");
}

TEST(Console, LastCellScrollsOnce) {
    fake::text_screen s(3, 3);
    console_print("aaa\nbbb\ncc");
    // Each '\n' after a full row adds an empty row, so this scrolls twice.
    EXPECT_EQ(s.all(), "bbb||cc|");
    fake::text_screen t(3, 3);
    t.page.video.cursor_col = 2;
    t.page.video.cursor_row = 2;
    t.vram.host()[0] = 'q';
    // Writing into the bottom-right cell fills it and then scrolls. The 'q' in row 0 is lost, 'z'
    // moves up to row 1, and the cursor goes to the start of the bottom row.
    console_print("z");
    EXPECT_EQ(t.row(0), "");
    EXPECT_EQ(t.row(1), "  z");
    EXPECT_EQ(t.row(2), "");
    EXPECT_EQ(t.page.video.cursor_col, 0);
    EXPECT_EQ(t.page.video.cursor_row, 2);
    // Cell 7 is row 2, column 1. Its attribute byte at 2*7+1 still reads 0x07 in the row the
    // scroll blanked.
    EXPECT_EQ(t.vram.host()[2 * 7 + 1], 0x07);
}

TEST(Console, EmptyTextStillReprogramsTheCursor) {
    fake::text_screen s(80, 25);
    s.page.video.cursor_col = 5;
    s.page.video.cursor_row = 3;
    console_print("");
    EXPECT_EQ(s.page.video.cursor_col, 5);
    EXPECT_EQ(s.page.video.cursor_row, 3);
    // With nothing to print, the cursor is still sent to 3*80+5 = 245.
    EXPECT_EQ(the_machine().port_writes, cursor_writes(0x3d4, 3 * 80 + 5));
}

TEST(Console, NoSizeMeansSilence) {
    for (auto [cols, rows] : {std::pair{0, 25}, std::pair{80, 0}}) {
        fake::text_screen s(cols, rows);
        s.page.video.cursor_col = 1;
        console_print("hidden");
        print_warning_block("hidden");
        screen_write_number(1234, 10, 1);
        EXPECT_EQ(s.page.video.cursor_col, 1);
        EXPECT_TRUE(the_machine().port_writes.empty());
        EXPECT_THROW(fatal_halt("gone"), fake::halted);
    }
}

// The largest screens whose cells fit in the 32 KiB of text memory work
// as any other; one cell more and the console stays silent rather than
// scroll memory beyond the text window.
TEST(Console, ScreenLargerThanTheTextMemoryIsNone) {
    // The cells take 2 bytes each. 255*64 cells need 32640 bytes, and 128*128 cells need exactly
    // 32768. 255*65 cells need 33150 bytes and 129*128 cells need 33024, so both of those are too
    // large.
    for (auto [cols, rows, shown] : {std::tuple{255, 64, true}, std::tuple{128, 128, true},
                                     std::tuple{255, 65, false}, std::tuple{255, 255, false},
                                     std::tuple{129, 128, false}}) {
        SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
        fake::text_screen s(cols, rows);
        s.page.video.cursor_col = (uint8_t)(cols - 1);
        s.page.video.cursor_row = (uint8_t)(rows - 1);
        console_print("ab");  // the last cell, a scroll, then the next row
        if (shown) {
            EXPECT_EQ(s.row(rows - 2), std::string(cols - 1, ' ') + "a");
            EXPECT_EQ(s.row(rows - 1), "b");
        } else {
            // An oversized screen has its row count set to 0, which silences it as in the
            // zero-size test.
            EXPECT_EQ(screen_rows, 0);
            EXPECT_TRUE(the_machine().port_writes.empty());
        }
    }
}

TEST(Console, Numbers) {
    struct {
        uint64_t v;
        uint32_t base;
        int min;
        const char* want;
    } cases[] = {{0x1f, 16, 16, "000000000000001f"}, {0, 10, 1, "0"}, {1234, 10, 1, "1234"},
                 {~0ull, 16, 16, "ffffffffffffffff"}, {~0ull, 10, 1, "18446744073709551615"},
                 {5, 2, 8, "00000101"}, {35, 36, 1, "z"}, {7, 10, 0, "7"}};
    for (auto& c : cases) {
        fake::text_screen s(80, 25);
        screen_write_number(c.v, c.base, c.min);
        EXPECT_EQ(s.row(0), c.want);
    }
    fake::text_screen s(80, 25);
    console_print_hex(0x1f);
    console_print_dec(1234);
    EXPECT_EQ(s.row(0), "000000000000001f1234");
}

TEST(Console, MonochromeModeUsesItsOwnBufferAndPorts) {
    // Mode 7 moves the text buffer to 0xb0000 and the CRTC ports to 0x3b4/0x3b5.
    fake::text_screen s(80, 25, 7);
    EXPECT_EQ(text_buffer_addr, 0xb0000u);
    console_print("mono");
    EXPECT_EQ(s.row(0), "mono");
    EXPECT_EQ(the_machine().port_writes, cursor_writes(0x3b4, 4));
}

TEST(Console, FatalHaltFramesTheMessage) {
    fake::text_screen s(40, 10);
    s.page.video.cursor_col = 3;
    EXPECT_THROW(fatal_halt("Kernel is not a valid ELF file"), fake::halted);
    EXPECT_EQ(s.all(), "||Kernel is not a valid ELF file|| -- System halted||||||");
    EXPECT_EQ(the_machine().halts, 1);
}

TEST(Console, CursorOutsideTheScreenIsHeldToIt) {
    fake::text_screen s(10, 4);
    s.page.video.cursor_col = 200;
    s.page.video.cursor_row = 200;
    // The column of 200 is held to 9 and the row to 3. The 'x' fills the last cell, and the scroll
    // then lifts it to row 2, leaving the cursor at the start of row 3.
    console_print("x");
    // Held to the last cell, where the character then scrolls the screen.
    EXPECT_EQ(s.row(2), "         x");
    EXPECT_EQ(s.page.video.cursor_col, 0);
    EXPECT_EQ(s.page.video.cursor_row, 3);
}
