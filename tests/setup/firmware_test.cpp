// The BIOS queries: E820, E801, 88h, keyboard, speed step, EDD disks and
// MBR signatures.
#include "image/setup/cpu_fitness.h"
#include "image/setup/firmware_queries.h"
#include "setup_test.h"

using namespace varnu::setup;
using namespace varnu::setup::test;
using varnu::e820_range;

namespace {

// The signature value the E820 fake requires in EDX and returns in EAX on success; the 's' stop
// returns something else in EAX instead.
constexpr uint32_t SMAP = 0x534d4150;

// The fixture's e820_bios helper installs a scripted int 15h handler that serves one E820 entry
// per call, indexed by the EBX value the caller passes in.
struct Firmware : SetupTest {
    // An E820 BIOS over a list; `stop` says what answers the call at that
    // index instead of an entry: 'c' carry, 's' a wrong signature.
    void e820_bios(std::vector<e820_range> map, std::map<size_t, char> stop = {}, bool zero_ebx_at_end = true) {
        // The handler keeps its own copies of the map and stop list, so it stays valid after
        // e820_bios returns.
        rmm().bios[0x15] = [this, map, stop, zero_ebx_at_end](bios_reg_block& r) {
            // Calls other than E820 are ignored and keep the caller's carry flag. Register blocks
            // start with carry set, so to the caller these calls look like failures.
            if (r.ax != 0xe820) return;
            // EBX is used directly as the entry index, so the caller must pass back exactly the
            // value the previous call returned.
            size_t i = r.ebx;
            EXPECT_EQ(r.edx, SMAP);
            EXPECT_EQ(r.ecx, 20u);
            // A stop entry takes the place of the map entry at that index, so the walk cannot
            // reach later entries through it.
            if (auto s = stop.find(i); s != stop.end()) {
                if (s->second == 'c') return;  // carry stays set
                // Carry is cleared and EBX advances, so the only thing wrong with this answer is
                // the EAX signature.
                r.eax = 0x12345678;
                r.eflags &= ~FLAG_CF;
                r.ebx = (uint32_t)i + 1;
                return;
            }
            // The modulo lets a walk that never ends keep going. With three entries, index 3
            // serves entry 0 again, index 4 serves entry 1, and so on. 20 bytes are copied, the
            // size the ECX check above demands.
            std::memcpy(rmm().at(r.es, r.di), &map[i % map.size()], 20);
            r.eax = SMAP;
            r.eflags &= ~FLAG_CF;
            // EBX of zero after the last entry ends the walk. For the three-entry map, the call at
            // index 2 returns 0.
            r.ebx = (i + 1 == map.size() && zero_ebx_at_end) ? 0 : (uint32_t)i + 1;
        };
    }
};

e820_range R(uint64_t s, uint64_t l, uint32_t t) { return {s, l, t}; }

}  // namespace

TEST_F(Firmware, E820Walks) {
    std::vector<e820_range> map = {R(0, 0x9fc00, 1), R(0x9fc00, 0x400, 2), R(0x100000, 0x3ff00000, 1)};
    e820_bios(map);
    collect_memory_maps();
    ASSERT_EQ(setup_boot_page.e820_count, 3);
    for (int i = 0; i < 3; i++) {
        e820_range e = setup_boot_page.e820_range_array[i];
        EXPECT_EQ(e.start, map[i].start);
        EXPECT_EQ(e.size, map[i].size);
        EXPECT_EQ(e.type, map[i].type);
    }

    // Carry on the third call: the two entries so far stay.
    fake::reset_setup();
    // Carry at index 2 stops the walk, but the entries from indexes 0 and 1 are kept.
    e820_bios(map, {{2, 'c'}});
    collect_memory_maps();
    EXPECT_EQ(setup_boot_page.e820_count, 2);

    // A signature lost midway discards the whole map.
    fake::reset_setup();
    e820_bios(map, {{2, 's'}});
    collect_memory_maps();
    EXPECT_EQ(setup_boot_page.e820_count, 0);

    // A BIOS that never ends the walk: exactly 128 entries.
    fake::reset_setup();
    // EBX never reaches zero here, so collect_memory_maps stops by count alone: 128 stored entries
    // and exactly 128 E820 calls.
    e820_bios(map, {}, false);
    collect_memory_maps();
    EXPECT_EQ(setup_boot_page.e820_count, 128);
    int calls = 0;
    for (auto& c : rmm().calls_to(0x15)) calls += c.in.ax == 0xe820;
    EXPECT_EQ(calls, 128);
}

TEST_F(Firmware, E801And88) {
    // The e801 column follows from the other fields. When AX is exactly 0x3c00, the result is AX
    // plus BX times 64 (0x3c00 + 0x100*64 = 0x7c00). An AX below 0x3c00 is taken alone. An AX
    // above it, or carry still set, gives 0.
    struct {
        uint16_t ax, bx, cx, dx;
        bool carry;
        uint32_t e801;
    } cases[] = {
        {0x3c00, 0x100, 0, 0, false, 0x7c00},
        {0x3c01, 0x100, 0, 0, false, 0},
        {0x1000, 0x100, 0, 0, false, 0x1000},
        {0, 0, 0x3c00, 0x0300, false, 0x3c00 + 0x300 * 64},  // CX/DX win when set
        {0x3c00, 0x100, 0, 0, true, 0},
    };
    for (auto& c : cases) {
        fake::reset_setup();
        // The handler holds c by reference; this works because collect_memory_maps returns before
        // the loop moves to the next case.
        rmm().bios[0x15] = [&c](bios_reg_block& r) {
            if (r.ax == 0xe801) {
                r.ax = c.ax;
                r.bx = c.bx;
                r.cx = c.cx;
                r.dx = c.dx;
                if (!c.carry) r.eflags &= ~FLAG_CF;
            } else if (r.ah == 0x88) {
                // In every case the 88h answer is stored even though its carry stays set.
                r.ax = 0xfc00;  // carry left set: taken all the same
            }
        };
        collect_memory_maps();
        EXPECT_EQ(setup_boot_page.e801_mem_kib, c.e801) << std::hex << c.ax;
        EXPECT_EQ(setup_boot_page.video.bios88_mem_kib, 0xfc00);
    }
}

TEST_F(Firmware, KeyboardAndSpeedStep) {
    // AH=02h is answered with 0x42 as the shift state.
    rmm().bios[0x16] = [](bios_reg_block& r) {
        if (r.ah == 0x02) r.al = 0x42;
    };
    rmm().bios[0x15] = [](bios_reg_block& r) {
        // The speed step fake answers only AX=E980h with the expected value in EDX; any other call
        // returns nothing.
        if (r.ax == 0xe980 && r.edx == 0x47534943) {
            r.eax = 1;
            r.ebx = 2;
            r.ecx = 3;
            r.edx = 4;
        }
    };
    query_keyboard();
    EXPECT_EQ(setup_boot_page.shift_key_state, 0x42);
    auto kbd = rmm().calls_to(0x16);
    // query_keyboard makes two int 16h calls: the shift state read, then AX=0305h with BX=0.
    ASSERT_EQ(kbd.size(), 2u);
    EXPECT_EQ(kbd[1].in.ax, 0x0305);
    EXPECT_EQ(kbd[1].in.bx, 0);

    // At level 5 query_speed_step makes no int 15h call at all. At level 64 it makes the call and
    // copies EAX to EDX into cpu_speed_block[0] to [3].
    setup_cpu_caps.level = 5;
    query_speed_step();
    EXPECT_TRUE(rmm().calls_to(0x15).empty());
    setup_cpu_caps.level = 64;
    query_speed_step();
    EXPECT_EQ(setup_boot_page.cpu_speed_block[0], 1u);
    EXPECT_EQ(setup_boot_page.cpu_speed_block[3], 4u);
}

namespace {

// A machine with EDD drives: per drive, whether it has extensions and
// its MBR (signature, boot mark); sector size from the parameter table.
struct disk {
    // Controls whether the 41h check answers; drives without it still serve tables and sector
    // reads.
    bool edd;
    // Written at offset 0x1b8 of the MBR the fake returns.
    uint32_t sig;
    bool mark;
    // Reported at offset 0x18 of the 48h parameter table, and the alignment the 02h read buffer
    // must meet.
    uint16_t sector = 512;
};

void disk_bios(std::map<uint8_t, disk> disks) {
    auto& m = fake::rm_machine();
    // Drives missing from the map return without clearing carry, so every call to them fails.
    m.bios[0x13] = [&m, disks](bios_reg_block& r) {
        auto it = disks.find(r.dl);
        if (it == disks.end()) return;
        const disk& d = it->second;
        switch (r.ah) {
        case 0x41:
            // Only the 0x55aa probe is answered. The 0x30 in AH and 7 in CX reappear as version
            // and interface_support in the stored record.
            if (!d.edd || r.bx != 0x55aa) return;
            r.bx = 0xaa55;
            r.ah = 0x30;
            r.cx = 0x0007;
            r.eflags &= ~FLAG_CF;
            break;
        case 0x48: {
            // The caller must preset the table's size word at DS:SI to 74 before the 48h call.
            uint8_t* t = m.at(r.ds, r.si);
            uint16_t size;
            std::memcpy(&size, t, 2);
            EXPECT_EQ(size, 74);
            std::memcpy(t + 0x18, &d.sector, 2);
            r.eflags &= ~FLAG_CF;
            break;
        }
        // The caller must pass ES:DI as 0:0. The cylinder is CH (0xff) plus CL's top two bits
        // (0x300), which gives 0x3ff; the sector count is CL's low six bits, 0x3f.
        case 0x08:
            EXPECT_EQ(r.es, 0);
            EXPECT_EQ(r.di, 0);
            r.ch = 0xff;
            r.cl = 0xff;  // cylinder 0x3ff, 63 sectors
            r.dh = 0x0f;
            r.eflags &= ~FLAG_CF;
            break;
        case 0x02: {
            // Only a one-sector read of cylinder 0, sector 1, head 0 is accepted, that is, the
            // MBR.
            EXPECT_EQ(r.ax, 0x0201);
            EXPECT_EQ(r.cx, 0x0001);
            EXPECT_EQ(r.dh, 0);
            uint8_t* buf = m.at(r.es, r.bx);
            uint32_t lin = (uint32_t)r.es * 16 + r.bx;
            // The fake checks that the buffer's linear address (ES*16 + BX) is a multiple of the
            // drive's sector size.
            EXPECT_EQ(lin % d.sector, 0u);
            // The rest of the sector is filled with 0x5a, so only the signature and the mark carry
            // meaning.
            std::memset(buf, 0x5a, 512);
            std::memcpy(buf + 0x1b8, &d.sig, 4);
            if (!d.mark) buf[0x1fe] = 0;
            else std::memcpy(buf + 0x1fe, "\x55\xaa", 2);
            r.eflags &= ~FLAG_CF;
            break;
        }
        }
    };
}

struct Disks : Firmware {
    // The heap end is set 0x200 above the scratch limit, the value setup_heap_init gives when the
    // loader's limit lies below the stack (0x9000 gives 0x9200 in the Heap test). This leaves the
    // limit as the tighter bound.
    void probe(const char* cmdline, uint8_t state_bits = 0x81, uint16_t scratch = 0xfe00) {
        fake::put_cmdline(0x20000, cmdline);
        setup_boot_page.hdr.image_state_bits = state_bits;
        setup_boot_page.hdr.setup_scratch_limit = scratch;
        setup_heap_end = scratch + 0x200u;
        probe_bios_disks();
    }
};

}  // namespace

TEST_F(Disks, OptionsDecideWhatIsProbed) {
    // An unset, "off" or unknown edd value makes no int 13h call. "on" reads MBRs; "skip" and
    // "skipmbr" probe without reading them. "quiet" silences the progress message.
    struct {
        const char* line;
        bool probed, mbr, message;
    } cases[] = {
        {"", false, false, false},
        {"edd=off", false, false, false},
        {"edd=maybe", false, false, false},
        {"edd=on", true, true, true},
        {"edd=skip", true, false, true},
        {"edd=skipmbr quiet", true, false, false},
        {"edd=on quiet", true, true, false},
    };
    for (auto& c : cases) {
        fake::reset_setup();
        disk_bios({{0x80, {true, 0xcafef00d, true}}});
        probe(c.line);
        EXPECT_EQ(!rmm().calls_to(0x13).empty(), c.probed) << c.line;
        EXPECT_EQ(setup_boot_page.edd_count, c.probed ? 1 : 0) << c.line;
        EXPECT_EQ(setup_boot_page.mbr_signatures[0], c.mbr ? 0xcafef00du : 0u) << c.line;
        EXPECT_EQ(rmm().tty, c.message ? "Probing EDD (edd=off to disable)... ok\r\n" : "") << c.line;
    }
    // An unreadable command line probes nothing.
    fake::reset_setup();
    disk_bios({{0x80, {true, 1, true}}});
    // A line address of 0x100000 makes probe_bios_disks issue no BIOS call at all.
    setup_boot_page.hdr.cmdline_addr_lo = 0x100000;
    probe_bios_disks();
    EXPECT_TRUE(rmm().calls.empty());
}

TEST_F(Disks, RecordsAndSignatures) {
    // Drive 0x81 fails the 41h check, so it gets no record, but its MBR is still read. Its
    // signature is kept even without the boot mark, which gives three signatures for two records.
    disk_bios({{0x80, {true, 0x11111111, true}},
               {0x81, {false, 0x22222222, false}},
               {0x82, {true, 0x33333333, true}}});
    probe("edd=on");
    ASSERT_EQ(setup_boot_page.edd_count, 2);
    // edd_records holds raw bytes, viewed here as edd_record.
    const edd_record* r = (const edd_record*)setup_boot_page.edd_records[0];
    EXPECT_EQ(r->device, 0x80);
    EXPECT_EQ(r->version, 0x30);
    EXPECT_EQ(r->interface_support, 7);
    EXPECT_EQ(r->legacy_max_cylinder, 0x3ff);
    EXPECT_EQ(r->legacy_max_head, 0x0f);
    EXPECT_EQ(r->legacy_sectors_per_track, 63);
    EXPECT_EQ(((const edd_record*)setup_boot_page.edd_records[1])->device, 0x82);
    EXPECT_EQ(setup_boot_page.mbr_signatures[0], 0x11111111u);
    EXPECT_EQ(setup_boot_page.mbr_signatures[1], 0x22222222u);  // read, but without the mark
    EXPECT_EQ(setup_boot_page.mbr_signatures[2], 0x33333333u);
    EXPECT_EQ(setup_boot_page.mbr_sig_count, 3);
}

TEST_F(Disks, SixRecordsAtMost) {
    std::map<uint8_t, disk> many;
    // Eight EDD drives are offered, but records stop at six, so the sixth record belongs to drive
    // 0x85.
    for (uint8_t d = 0x80; d < 0x88; d++) many[d] = {true, d, true};
    disk_bios(many);
    probe("edd=skip");
    EXPECT_EQ(setup_boot_page.edd_count, 6);
    EXPECT_EQ(((const edd_record*)setup_boot_page.edd_records[5])->device, 0x85);
    EXPECT_EQ(rmm().calls_to(0x13).size(), 16u + 2 * 8);  // every drive asked; tables for the eight
}

TEST_F(Disks, SectorBufferMustFitTheHeap) {
    // The buffer takes the sector size, but no less than 512 bytes. It must end at or below the
    // scratch limit and needs heap permission, bit 0x80. With 512-byte sectors a limit of 0x8200
    // just fits and 0x81ff fails; 256-byte sectors behave the same.
    struct {
        const char* what;
        uint8_t bits;
        uint16_t scratch;
        uint16_t sector;
        bool read;
    } cases[] = {
        {"heap granted", 0x81, 0xfe00, 512, true},
        {"no heap permission", 0x01, 0xfe00, 512, false},
        {"limit right at the buffer's end", 0x81, 0x8200, 512, true},
        {"limit one byte short", 0x81, 0x81ff, 512, false},
        {"4 KiB sectors aligned up", 0x81, 0xa000, 4096, true},
        {"4 KiB sectors past the limit", 0x81, 0x8800, 4096, false},
        {"a small sector size still gets 512 bytes", 0x81, 0x8200, 256, true},
        {"a small sector size with too little room", 0x81, 0x81ff, 256, false},
    };
    for (auto& c : cases) {
        fake::reset_setup();
        disk_bios({{0x80, {true, 0xabcd, true, c.sector}}});
        probe("edd=on", c.bits, c.scratch);
        // A read that happened shows up as the signature reaching mbr_signatures[0].
        EXPECT_EQ(setup_boot_page.mbr_signatures[0] == 0xabcd, c.read) << c.what;
    }
    // A stack below the loader's limit shrinks the heap: the buffer stays
    // clear of it.
    fake::reset_setup();
    disk_bios({{0x80, {true, 0xabcd, true}}});
    fake::put_cmdline(0x20000, "edd=on");
    setup_boot_page.hdr.image_state_bits = 0x81;
    setup_boot_page.hdr.setup_scratch_limit = 0xfe00;
    // Here setup_heap_end, 0x8100, is far below the scratch limit and is the bound that applies,
    // so no read is made.
    setup_heap_end = 0x8100;
    probe_bios_disks();
    EXPECT_EQ(setup_boot_page.mbr_signatures[0], 0u);
}
