#include "image/setup/firmware_queries.h"

#include "image/setup/bios.h"
#include "image/setup/console.h"
#include "image/setup/cpu_fitness.h"
#include "image/setup/options.h"
#include "image/setup/realmode.h"
#include "image/setup/setup.h"
#include "image/setup/strings.h"

namespace varnu::setup {

e820_range e820_call_buffer;

namespace {

constexpr uint32_t SMAP = 0x534d4150;  // "SMAP"

void detect_memory_e820() {
    loader_info_page& p = setup_boot_page;
    bios_reg_block in, out;
    bios_reg_block_init(&in);
    in.ax = 0xe820;
    in.ecx = sizeof(e820_range);
    in.edx = SMAP;
    in.di = rm::seg_off(&e820_call_buffer);
    unsigned count = 0;
    do {
        bios_service_invoke(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & FLAG_CF) break;
        // A BIOS that drops the signature midway cannot be trusted for
        // any of the entries.
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        p.e820_range_array[count++] = e820_call_buffer;
    } while (in.ebx && count < E820_MAX_ENTRIES);
    p.e820_count = (uint8_t)count;
}

void detect_memory_e801() {
    bios_reg_block out = bios_call(0x15, 0xe801);
    if (out.eflags & FLAG_CF) return;
    // Some BIOSes answer in CX/DX, others in AX/BX.
    if (out.cx || out.dx) {
        out.ax = out.cx;
        out.bx = out.dx;
    }
    constexpr uint32_t KIB_1M_TO_16M = 0x3c00;
    if (out.ax > KIB_1M_TO_16M) return;
    if (out.ax == KIB_1M_TO_16M) setup_boot_page.e801_mem_kib = (uint32_t)out.bx * 64 + KIB_1M_TO_16M;
    else setup_boot_page.e801_mem_kib = out.ax;
}

void detect_memory_88() { setup_boot_page.video.bios88_mem_kib = bios_call(0x15, 0x8800).ax; }

// The EDD facts of one drive; -1 when it has no extensions.
int get_edd_info(uint8_t devno, edd_record* ei) {
    bios_reg_block in, out = bios_call(0x13, 0x4100, 0x55aa, 0, devno);
    if ((out.eflags & FLAG_CF) || out.bx != 0xaa55) return -1;
    ei->device = devno;
    ei->version = out.ah;
    ei->interface_support = out.cx;

    uint16_t table_size = sizeof ei->params;
    __builtin_memcpy(ei->params, &table_size, 2);
    bios_reg_block_init(&in);
    in.ah = 0x48;
    in.dl = devno;
    in.si = rm::seg_off(ei->params);
    bios_service_invoke(0x13, &in, nullptr);

    bios_reg_block_init(&in);
    in.ah = 0x08;
    in.dl = devno;
    in.es = 0;
    in.di = 0;
    bios_service_invoke(0x13, &in, &out);
    if (!(out.eflags & FLAG_CF)) {
        ei->legacy_max_cylinder = (uint16_t)(((out.cl & 0xc0) << 2) | out.ch);
        ei->legacy_max_head = out.dh;
        ei->legacy_sectors_per_track = out.cl & 0x3f;
    }
    return 0;
}

// The disk signature of the drive's MBR into *sig; 0 when the sector also
// carries the boot mark.
int read_mbr_sig(uint8_t devno, const edd_record* ei, uint32_t* sig) {
    const boot_header& h = setup_boot_page.hdr;
    uint16_t sector_size;
    __builtin_memcpy(&sector_size, ei->params + EDD_PARAMS_BYTES_PER_SECTOR, 2);
    if (!sector_size) sector_size = 512;
    // The buffer is aligned to the sector size; the BIOS fills at least
    // 512 bytes, and the signature and the mark lie within them.
    uint32_t length = sector_size < 512 ? 512 : sector_size;
    uint32_t base = rm::ds() * 16;
    uint32_t lin = base + rm::data_end();
    uint32_t rem = lin % sector_size;
    if (rem) lin += sector_size - rem;
    uint32_t off = lin - base;
    uint32_t end = off + length;
    // The buffer lies in the heap: within the loader's grant and clear of
    // the stack.
    if (!(h.image_state_bits & STATE_SETUP_HEAP) || end > h.setup_scratch_limit || end > setup_heap_end) return -1;

    uint8_t* buf = (uint8_t*)rm::seg_ptr(off);
    setup_memset(buf, 0, length);
    // One sector, cylinder 0, head 0, sector 1, into ES:BX.
    if (bios_call(0x13, 0x0201, off, 0x0001, devno).eflags & FLAG_CF) return -1;
    __builtin_memcpy(sig, buf + 0x1b8, 4);
    uint16_t mark;
    __builtin_memcpy(&mark, buf + 0x1fe, 2);
    return mark == 0xaa55 ? 0 : -1;
}

}  // namespace

void collect_memory_maps() {
    detect_memory_e820();
    detect_memory_e801();
    detect_memory_88();
}

void query_keyboard() {
    setup_boot_page.shift_key_state = bios_call(0x16, 0x0200).al;  // shift flags
    bios_call(0x16, 0x0305, 0);  // repeat rate: shortest delay, fastest repeat
}

void query_speed_step() {
    if (setup_cpu_caps.level <= 5) return;
    bios_reg_block out = bios_call(0x15, 0xe980, 0, 0, 0x47534943);  // "GSIC"
    setup_boot_page.cpu_speed_block[0] = out.eax;
    setup_boot_page.cpu_speed_block[1] = out.ebx;
    setup_boot_page.cpu_speed_block[2] = out.ecx;
    setup_boot_page.cpu_speed_block[3] = out.edx;
}

void probe_bios_disks() {
    if (cmdline_unreadable()) return;
    char value[8];
    bool read_mbrs;
    if (option_value("edd", value, sizeof value) > 0) {
        if (!strcmp(value, "skipmbr") || !strcmp(value, "skip")) read_mbrs = false;
        else if (!strcmp(value, "on")) read_mbrs = true;
        else return;
    } else {
        return;
    }
    bool quiet = option_flag("quiet");
    if (!quiet) setup_printf("Probing EDD (edd=off to disable)... ");

    loader_info_page& p = setup_boot_page;
    for (unsigned devno = 0x80; devno < 0x90; devno++) {
        edd_record ei;
        __builtin_memset(&ei, 0, sizeof ei);
        if (!get_edd_info((uint8_t)devno, &ei) && p.edd_count < EDD_MAX_RECORDS)
            __builtin_memcpy(p.edd_records[p.edd_count++], &ei, sizeof ei);
        if (read_mbrs) {
            uint32_t sig = p.mbr_signatures[devno - 0x80];
            if (!read_mbr_sig((uint8_t)devno, &ei, &sig)) p.mbr_sig_count = (uint8_t)(devno - 0x80 + 1);
            p.mbr_signatures[devno - 0x80] = sig;
        }
    }
    if (!quiet) setup_printf("ok\n");
}

}  // namespace varnu::setup
