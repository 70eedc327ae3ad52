// Fuzz target for the command-line finders and parsers.
// Input: one selector byte, then the command line.
//  - The finders run over the line in place: NUL-terminated in a heap copy,
//    and (selector bit 4) unterminated, filling a 64 KiB window up to a page
//    that faults on access.
//  - The parsers walk a writable copy argument by argument, and parse each
//    value as a size, a comma list and an integer list into an array of
//    exactly the capacity it is given.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakes/sim_memory.h"
#include "runtime/cmdline.h"
#include "runtime/strlib.h"

using namespace varnu;

namespace {

const char* const options[] = {"nokaslr", "mem", "no5lvl", "mem_encrypt=on", "mem_encrypt=off", "a", "=", ""};

// 64 KiB of window followed by an inaccessible page.
struct guarded_window {
    uint8_t* base;
    size_t page;
    guarded_window() {
        page = (size_t)sysconf(_SC_PAGESIZE);
        base = static_cast<uint8_t*>(
            mmap(nullptr, cmdline_window_size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base == MAP_FAILED) abort();
        mprotect(base + cmdline_window_size, page, PROT_NONE);
        lent = std::make_unique<fake::host_mapping>(base, cmdline_window_size);
    }
    std::unique_ptr<fake::host_mapping> lent;
};

void check_finders(uint64_t line, size_t n_options) {
    for (size_t o = 0; o < n_options; o++) {
        const char* option = options[o];
        int pos = scan_cmdline_for_word(line, option);
        if (pos < 0) abort();
        char buf[16];
        std::memset(buf, 0x5a, sizeof(buf));
        int len = scan_cmdline_for_value(line, option, buf, 8);
        if (len < -1) abort();
        // Never more than the buffer size, terminator included.
        if (std::memchr(buf, 0, 8) == nullptr || buf[8] != 0x5a) abort();
        if (len >= 0 && (int)std::strlen(buf) != (len < 7 ? len : 7)) abort();
    }
}

void check_parsers(const uint8_t* data, size_t size) {
    std::vector<char> copy(data, data + size);
    copy.push_back(0);
    char* args = first_nonspace(copy.data());
    const char* end = copy.data() + copy.size();
    while (*args) {
        char *param, *value;
        char* next = split_next_param(args, &param, &value);
        if (next < args || next >= end || param < copy.data() || param >= end) abort();
        if (value && (value < copy.data() || value >= end)) abort();
        if (next == args) abort();  // no progress
        const char* v = value ? value : param;
        char* after;
        parse_size_suffixed(v, &after);
        if (after < v || after > v + std::strlen(v)) abort();
        list_has_word(v, param);
        for (int capacity : {0, 1, 4}) {
            // Exactly capacity elements (element 0 at least): ASan sees any
            // store past them.
            std::vector<int> ints(capacity ? capacity : 1);
            char* rest = read_int_list(v, capacity, ints.data());
            if (rest < v || rest > v + std::strlen(v)) abort();
            if (capacity && (ints[0] < 0 || ints[0] >= capacity)) abort();
        }
        args = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > cmdline_window_size) return 0;
    uint8_t selector = data[0];
    data++;
    size--;

    std::string line(reinterpret_cast<const char*>(data), size);
    fake::host_mapping lent(line.c_str(), line.size() + 1);
    check_finders(lent.address(), sizeof(options) / sizeof(options[0]));

    // Every other input: the same bytes repeated with no terminator, ending
    // exactly at the guard page; the line starts up to 15 bytes into its
    // 16-byte-aligned window. Each pass scans the whole 64 KiB, so only the
    // first two options.
    if (selector & 0x10) {
        static guarded_window w;
        uint8_t* line_start = w.base + (selector & 0xf);
        size_t room = cmdline_window_size - (selector & 0xf);
        size_t filled = size < room ? size : room;
        for (size_t i = 0; i < filled; i++) line_start[i] = data[i] ? data[i] : ' ';
        if (!filled) line_start[filled++] = 'x';
        for (; filled < room; filled *= 2) std::memcpy(line_start + filled, line_start, std::min(filled, room - filled));
        check_finders(w.lent->address() + (selector & 0xf), 2);
    }

    check_parsers(data, size);
    return 0;
}
