// The fake real-mode machine and BIOS behind the setup program's host
// build. Real-mode memory is one array of 1 MiB + 64 KiB indexed by linear
// address; the setup program's own segment is DS (0x1000 here): offsets
// from the data end upwards (its heap) are that memory, while the host
// objects the program hands to the BIOS (its globals, stack records) get
// pseudo offsets below the data end, so segment:offset pairs in register
// blocks resolve to the right host bytes. BIOS calls go to per-vector
// handlers that a test scripts; every call's input block is logged.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_machine.h"
#include "image/setup/bios.h"
#include "image/setup/realmode.h"

namespace varnu::setup::fake {

struct jumped {
    uint32_t entry, page;
};

struct bios_call {
    uint8_t vector;
    bios_reg_block in;
};

struct real_machine {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x110000);
    uint16_t ds = 0x1000, fs = 0, gs = 0;
    uint32_t data_end = 0x8000;
    uint32_t sp = 0xfff0;
    bool cpuid_present = true;
    // Whether linear addresses at and above 1 MiB reach memory there.
    std::function<bool()> a20_on = [] { return true; };

    std::map<uint8_t, std::function<void(bios_reg_block&)>> bios;
    std::vector<bios_call> calls;
    std::string tty;  // INT 10h AH=0Eh output when no handler takes INT 10h

    rm_table_pointer idt{}, gdt{};
    std::vector<uint32_t> callbacks;

    // Pseudo offsets of host objects: (host address, offset), 0x1000 apart.
    std::vector<std::pair<const uint8_t*, uint32_t>> registered;

    uint8_t* at(uint16_t seg, uint32_t off);            // real-mode seg:off
    uint8_t* linear(uint32_t addr) {
        if (!a20_on()) addr &= 0xfffff;  // addresses wrap at 1 MiB
        return &mem[addr % mem.size()];
    }
    std::vector<bios_call> calls_to(uint8_t vector) const;
};

real_machine& rm_machine();

// Resets the fake machines and every global of the setup program.
void reset_setup();

// Places a NUL-terminated command line at a linear address and points the
// page at it.
void put_cmdline(uint32_t addr, const std::string& text);

// INT 10h that records teletype output and answers the mode and cursor
// queries of an 80x25 colour text screen.
void install_text_screen(int mode = 3);

}  // namespace varnu::setup::fake
