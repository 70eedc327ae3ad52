/*
 * Plays the hypervisor and firmware side of the confidential-computing instructions against one
 * global hypervisor record, logging each exchange and answering from its scripted fields. vmgexit
 * reads the GHCB MSR from the fake machine. A word with nonzero low 12 bits goes to
 * msr_protocol_answer; otherwise the word is a GHCB page address, which is recorded in ghcb_exits,
 * checked by ghcb_refusal, and then answered by ghcb_refuse, a test's ghcb_answer or
 * ghcb_builtin_answer, in that order. The SVSM, TDCALL, PVALIDATE and RMPADJUST entry points
 * record their input and return a scripted or default result.
 */
#include "fake_hypervisor.h"

#include <cstdio>
#include <cstring>

#include "fake_machine.h"
#include "runtime/phys.h"

namespace varnu::fake {

// A function-local static, so every caller in a test run shares one hypervisor whose state lasts
// until reset().
hypervisor& the_hypervisor() {
    static hypervisor h;
    return h;
}

// An 8-byte read at any byte offset with no bounds check, so offset must leave 8 bytes inside the
// page.
uint64_t ghcb_get(const uint8_t* ghcb, unsigned offset) {
    uint64_t v;
    std::memcpy(&v, ghcb + offset, 8);
    return v;
}
void ghcb_put(uint8_t* ghcb, unsigned offset, uint64_t value) { std::memcpy(ghcb + offset, &value, 8); }
// Each 8-byte field has one valid bit, indexed by offset / 8 across two 64-bit bitmap words; for
// exit_code at 0x390 the index is 114, which is bit 50 of the second word at valid + 8.
void ghcb_mark_valid(uint8_t* ghcb, unsigned offset) {
    unsigned index = offset / 8;
    uint64_t word = ghcb_get(ghcb, ghcb_off::valid + 8 * (index / 64));
    ghcb_put(ghcb, ghcb_off::valid + 8 * (index / 64), word | 1ull << (index % 64));
}

// Starts from the 576-byte legacy area and header, which bits 0 and 1 never add to. The standard
// form keeps the highest end of any enabled component, while the compacted form sums the sizes:
// with enabled 0x207 the standard size is max(832, 2688 + 8) = 2696 and the compacted one is 576 +
// 256 + 8 = 840.
uint32_t xsave_size(uint64_t enabled, bool compacted) {
    // Leaf 0xd subleaf n: EAX the component's size, EBX its offset in the
    // standard form (0 for the supervisor components 11 and 12, which only
    // the compacted form holds).
    static const struct {
        unsigned n;
        uint32_t size, offset;
    } components[] = {
        {2, 256, 576},    // AVX: upper halves of YMM0-15
        {3, 64, 960},     // MPX bound registers
        {4, 64, 1024},    // MPX bound configuration and status
        {5, 64, 1088},    // AVX-512 opmask registers
        {6, 512, 1152},   // AVX-512 upper halves of ZMM0-15
        {7, 1024, 1664},  // AVX-512 ZMM16-31
        {9, 8, 2688},     // PKRU
        {11, 16, 0},      // CET user state
        {12, 24, 0},      // CET supervisor state
    };
    uint32_t size = 576;
    for (const auto& c : components) {
        if (!(enabled >> c.n & 1)) continue;
        if (compacted)
            size += c.size;
        else if (c.offset + c.size > size)
            size = c.offset + c.size;
    }
    return size;
}

namespace {

// The MSR that vmgexit and svsm_vmgexit read the guest's word from and write their answers into.
constexpr uint32_t msr_ghcb = 0xc0010130;

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
    return b;
}

hw::cpuid_regs hv_cpuid(uint32_t leaf, uint32_t subleaf) {
    return scripted_cpuid(the_hypervisor().cpuid, leaf, subleaf);
}

// Dispatches on the low 12 bits; a termination request 0x12100 records set 2 from bits 15:12 and
// code 1 from bits 23:16.
uint64_t msr_protocol_answer(uint64_t request) {
    auto& h = the_hypervisor();
    // Requests are recorded whatever the answer.
    if ((request & 0xfff) == 0x100)
        h.terminations.push_back({(unsigned)(request >> 12) & 0xf, (unsigned)(request >> 16) & 0xff});
    if ((request & 0xfff) == 0x014) {
        uint64_t gfn = (request >> 12) & 0xffffffffffull;
        // Bits 51:12 give the frame and bits 55:52 the operation; only 1 and 2 have names, and any
        // other value logs op?.
        unsigned op = (request >> 52) & 0xf;
        h.events.push_back("psc " + hex(gfn) + (op == 1 ? " private" : op == 2 ? " shared" : " op?"));
    }
    // A scripted answer that returns nullopt falls through to the built-in switch below.
    if (h.msr_answer)
        if (auto a = h.msr_answer(request)) return *a;
    switch (request & 0xfff) {
    case 0x002:
        // The reply carries the announced range, with the high version in bits 63:48 and the low
        // one in bits 47:32.
        return 0x001 | (uint64_t)h.version_high << 48 | (uint64_t)h.version_low << 32;
    case 0x004: {
        // The response names the register it answers in bits 31:30, as
        // the request did.
        hw::cpuid_regs r = hv_cpuid((uint32_t)(request >> 32), 0);
        // The leaf comes from request bits 63:32 and the subleaf is always 0; request 0x140000004
        // asks for leaf 1's EBX (selector 1 in bits 31:30) and gets 0x40000005 with EBX in the top
        // half.
        uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
        return 0x005 | (request & 0xc0000000) | (uint64_t)regs[(request >> 30) & 3] << 32;
    }
    case 0x012:
        // ghcb_refusal compares a page exit's address against this; the reply echoes the page
        // frame.
        h.registered_gpa = request & ~0xfffull;
        return 0x013 | (request & ~0xfffull);
    case 0x014:
        // psc_error goes in bits 63:32; the default 0 reports success.
        return 0x015 | h.psc_error << 32;
    case 0x080:
        return 0x081 | h.features << 12;
    case 0x100:
        return request;
    default:
        return 0;  // an unknown request: a response that matches nothing
    }
}

// Uses the same bit indexing as ghcb_mark_valid, read only.
bool ghcb_has(const uint8_t* g, unsigned offset) {
    unsigned index = offset / 8;
    return ghcb_get(g, ghcb_off::valid + 8 * (index / 64)) >> (index % 64) & 1;
}

// What a hypervisor checks before it takes a GHCB exit: 0, or the reason it
// refuses it with.
uint64_t ghcb_refusal(const uint8_t* g, uint64_t gpa) {
    auto& h = the_hypervisor();
    constexpr uint32_t msr_sev_status = 0xc0010131;
    // This check runs only when bit 2 of the SEV status MSR is set, and it runs first, so an
    // unregistered page gets not_registered even if its usage is wrong or fields are missing.
    if ((the_machine().msrs[msr_sev_status] & 4) && gpa != h.registered_gpa) return ghcb_err::not_registered;
    uint32_t usage;
    uint16_t version;
    std::memcpy(&usage, g + ghcb_off::usage, 4);
    std::memcpy(&version, g + ghcb_off::version, 2);
    if (usage != 0) return ghcb_err::invalid_usage;
    // Every exit, including a termination, needs exit_code, info1 and info2 marked valid.
    if (!ghcb_has(g, ghcb_off::exit_code) || !ghcb_has(g, ghcb_off::info1) || !ghcb_has(g, ghcb_off::info2))
        return ghcb_err::missing_input;
    uint64_t code = ghcb_get(g, ghcb_off::exit_code);
    // A guest that asks to be ended is ended, whatever version it names.
    if (code == 0x8000fffe) return 0;
    // Accepted versions run from version_low to version_high inclusive (1 to 2 by default); 0 is
    // refused even when version_low is 0.
    if (version == 0 || version < h.version_low || version > h.version_high) return ghcb_err::invalid_input;
    uint64_t info1 = ghcb_get(g, ghcb_off::info1);
    switch (code) {
    // The leaf in rax, the subleaf in rcx and xcr0 are all read by the built-in answer, so all
    // three must be marked.
    case 0x72:
        if (!ghcb_has(g, ghcb_off::rax) || !ghcb_has(g, ghcb_off::rcx) || !ghcb_has(g, ghcb_off::xcr0))
            return ghcb_err::missing_input;
        return 0;
    case 0x6e:
    case 0x87:
        return 0;
    case 0x7b: {
        // Bits 6:4 give the access width in bytes.
        unsigned size = (info1 >> 4) & 7;
        if (size != 1 && size != 2 && size != 4) return ghcb_err::invalid_input;
        // Bit 2 marks a string transfer through the scratch area, with the element count in info2.
        if (info1 & 4) {
            if (!ghcb_has(g, ghcb_off::scratch)) return ghcb_err::missing_input;
            // The only shared memory this hypervisor knows is the GHCB's
            // shared buffer: the whole transfer must fit inside it.
            uint64_t scratch = ghcb_get(g, ghcb_off::scratch), count = ghcb_get(g, ghcb_off::info2);
            uint64_t lo = gpa + ghcb_off::shared, hi = lo + ghcb_off::shared_size;
            // With the scratch at the buffer's start and size 4, the count may be at most 0x7f0 /
            // 4 = 508; dividing the room rather than multiplying the count keeps a huge count from
            // wrapping past the test.
            if (scratch < lo || scratch > hi || count > (hi - scratch) / size) return ghcb_err::invalid_scratch_area;
            return 0;
        }
        // A non-string OUT (bit 0 clear) needs its value in rax; an IN needs nothing.
        if (!(info1 & 1) && !ghcb_has(g, ghcb_off::rax)) return ghcb_err::missing_input;
        return 0;
    }
    default:
        // Any other code is refused before a scripted ghcb_answer is ever asked.
        return ghcb_err::invalid_event;
    }
}

// Zeroes both bitmap words, dropping every valid bit.
void ghcb_clear_valid(uint8_t* g) {
    ghcb_put(g, ghcb_off::valid, 0);
    ghcb_put(g, ghcb_off::valid + 8, 0);
}

// The guest's bits are cleared first, so only info1 and info2 come back marked.
void ghcb_refuse(uint8_t* g, uint64_t reason) {
    ghcb_clear_valid(g);
    ghcb_put(g, ghcb_off::info1, 2);
    ghcb_mark_valid(g, ghcb_off::info1);
    ghcb_put(g, ghcb_off::info2, reason);
    ghcb_mark_valid(g, ghcb_off::info2);
}

// Only reached for exits that ghcb_refusal let through, so the fields each case reads are present
// and any scratch area lies inside g's shared buffer.
void ghcb_builtin_answer(uint8_t* g, uint64_t gpa) {
    auto& h = the_hypervisor();
    uint64_t code = ghcb_get(g, ghcb_off::exit_code);
    uint64_t info1 = ghcb_get(g, ghcb_off::info1);
    uint64_t info2 = ghcb_get(g, ghcb_off::info2);
    // Read before the guest's valid bits may go.
    uint64_t xss = ghcb_has(g, ghcb_off::xss) ? ghcb_get(g, ghcb_off::xss) : 0;
    // Clearing valid bits leaves the field contents in place, so the later reads of rax, rcx and
    // xcr0 still see the guest's values.
    if (!h.keeps_guest_valid_bits) ghcb_clear_valid(g);
    // Writes and marks one result field unless it is withheld_field; no field lives at offset 0,
    // so the default 0 withholds nothing.
    auto ret = [&](unsigned off, uint64_t v) {
        if (off == h.withheld_field) return;
        ghcb_put(g, off, v);
        ghcb_mark_valid(g, off);
    };
    switch (code) {
    case 0x72: {
        uint32_t leaf = (uint32_t)ghcb_get(g, ghcb_off::rax), subleaf = (uint32_t)ghcb_get(g, ghcb_off::rcx);
        hw::cpuid_regs r = hv_cpuid(leaf, subleaf);
        // Sized for the state the guest has enabled, which only it knows.
        uint64_t xcr0 = ghcb_get(g, ghcb_off::xcr0);
        // For example, xcr0 = 7 gives EBX 832 for subleaf 0; subleaf 1 also folds in xss.
        if (leaf == 0xd && subleaf == 0) r.ebx = xsave_size(xcr0, false);
        if (leaf == 0xd && subleaf == 1) r.ebx = xsave_size(xcr0 | xss, true);
        ret(ghcb_off::rax, r.eax);
        ret(ghcb_off::rbx, r.ebx);
        ret(ghcb_off::rcx, r.ecx);
        ret(ghcb_off::rdx, r.edx);
        break;
    }
    case 0x6e:
    case 0x87: {
        // Both codes answer with one rdtsc split across the rax and rdx fields; 0x87 adds tsc_aux
        // in rcx.
        uint64_t tsc = hw::rdtsc();
        ret(ghcb_off::rax, (uint32_t)tsc);
        ret(ghcb_off::rdx, tsc >> 32);
        if (code == 0x87) ret(ghcb_off::rcx, h.tsc_aux);
        break;
    }
    case 0x7b: {
        bool in = info1 & 1, str = info1 & 4;
        unsigned size = (info1 >> 4) & 7;
        // The port is in bits 31:16, and bit 0 set means IN.
        uint16_t port = (uint16_t)(info1 >> 16);
        auto do_in = [&]() -> uint32_t {
            return size == 1 ? hw::inb(port) : size == 2 ? hw::inw(port) : hw::inl(port);
        };
        auto do_out = [&](uint32_t v) {
            if (size == 1) hw::outb(port, (uint8_t)v);
            else if (size == 2) hw::outw(port, (uint16_t)v);
            else hw::outl(port, v);
        };
        if (!str) {
            if (in) ret(ghcb_off::rax, do_in());
            else do_out((uint32_t)ghcb_get(g, ghcb_off::rax));
        } else {
            // Checked to lie in the shared buffer of this very page.
            uint8_t* buf = g + (ghcb_get(g, ghcb_off::scratch) - gpa);
            // Elements move one at a time, size bytes each, by copying the first size bytes of v.
            for (uint64_t i = 0; i < info2; i++) {
                uint32_t v = 0;
                if (in) {
                    v = do_in();
                    std::memcpy(buf + i * size, &v, size);
                } else {
                    std::memcpy(&v, buf + i * size, size);
                    do_out(v);
                }
            }
        }
        break;
    }
    case 0x8000fffe:
        // Set comes from info1 bits 3:0 and code from bits 11:4.
        h.terminations.push_back({(unsigned)info1 & 0xf, (unsigned)(info1 >> 4) & 0xff});
        h.termination_bits = info2;
        break;
    default:
        break;
    }
    // info1 = 0 tells the guest the exit succeeded; it goes through ret as well, so withholding
    // info1 leaves it unwritten.
    ret(ghcb_off::info1, 0);
}

}  // namespace
}  // namespace varnu::fake

namespace varnu::hw {
using fake::the_hypervisor;
using fake::the_machine;

// The MSR-protocol answer is stored directly in the machine's MSR map, so it is neither logged in
// msr_writes nor passed to on_msr_write.
void vmgexit() {
    auto& h = the_hypervisor();
    uint64_t word = rdmsr(fake::msr_ghcb);
    if (word & 0xfff) {
        h.msr_requests.push_back(word);
        the_machine().msrs[fake::msr_ghcb] = fake::msr_protocol_answer(word);
        return;
    }
    // A GHCB page exit: the MSR holds the page's guest-physical address.
    uint8_t* g = phys_ptr<uint8_t>(word);
    using namespace fake::ghcb_off;
    // The snapshot is taken before a refusal or answer overwrites the page, so tests see exactly
    // what the guest handed over.
    fake::ghcb_exit e{};
    e.gpa = word;
    e.exit_code = fake::ghcb_get(g, exit_code);
    e.info1 = fake::ghcb_get(g, info1);
    e.info2 = fake::ghcb_get(g, info2);
    e.valid[0] = fake::ghcb_get(g, valid);
    e.valid[1] = fake::ghcb_get(g, valid + 8);
    e.rax = fake::ghcb_get(g, rax);
    e.rbx = fake::ghcb_get(g, rbx);
    e.rcx = fake::ghcb_get(g, rcx);
    e.rdx = fake::ghcb_get(g, rdx);
    e.xcr0 = fake::ghcb_get(g, xcr0);
    e.xss = fake::ghcb_get(g, xss);
    e.scratch = fake::ghcb_get(g, scratch);
    std::memcpy(&e.version, g + version, 2);
    std::memcpy(&e.usage, g + usage, 4);
    e.shared.assign(g + shared, g + shared + shared_size);
    e.refused = fake::ghcb_refusal(g, word);
    h.ghcb_exits.push_back(e);
    if (e.refused) {
        fake::ghcb_refuse(g, e.refused);
        return;
    }
    // A scripted ghcb_answer that returns false leaves the exit to the built-in answer.
    if (h.ghcb_answer && h.ghcb_answer(g)) return;
    fake::ghcb_builtin_answer(g, word);
}

// halt() throws fake::halted, so the loop is left by that exception once sp is recorded.
void halt_on_stack(uint64_t sp) {
    the_hypervisor().halt_stacks.push_back(sp);
    for (;;) halt();
}

// Only XCR0 is modelled; every other index reads 0.
uint64_t xgetbv(uint32_t index) { return index == 0 ? the_hypervisor().xcr0 : 0; }

// Without pvalidate_answer the result is rax 0 with the carry clear; unchanged receives the carry.
uint64_t pvalidate(uint64_t va, uint32_t size, uint32_t validate, bool* unchanged) {
    auto& h = the_hypervisor();
    fake::pvalidate_call c{va, size, validate};
    h.pvalidates.push_back(c);
    h.events.push_back("pvalidate " + fake::hex(va) + " " + std::to_string(validate));
    std::pair<uint64_t, bool> r{0, false};
    if (h.pvalidate_answer) r = h.pvalidate_answer(c);
    *unchanged = r.second;
    return r.first;
}

// Records only the address; size and attrs do not affect rmpadjust_result.
uint64_t rmpadjust(uint64_t va, uint64_t size, uint64_t attrs) {
    auto& h = the_hypervisor();
    h.rmpadjusts.push_back(va);
    return h.rmpadjust_result;
}

void svsm_vmgexit(svsm_regs* r) {
    auto& h = the_hypervisor();
    constexpr uint32_t msr_svsm_caa = 0xc001f000;
    uint64_t word = rdmsr(fake::msr_ghcb);
    // A nonzero svsm_caa takes precedence over the calling-area MSR.
    uint64_t caa = h.svsm_caa ? h.svsm_caa : the_machine().msrs[msr_svsm_caa];
    uint8_t* area = phys_ptr<uint8_t>(caa);
    uint8_t& pending = area[0];
    // pending is a reference into the calling area, so svsm_answer or the default path writes the
    // guest's byte directly.
    fake::svsm_call c{*r, word, pending, {}};
    c.area.assign(area, area + 0x18);
    h.svsm_calls.push_back(c);
    h.msr_requests.push_back(word);
    h.events.push_back("svsm " + fake::hex(r->rax));
    // Only a run-VMPL request for VMPL 0 reaches the SVSM, and the SVSM
    // takes only a call marked pending; otherwise the registers come back
    // as they went.
    if (word != 0x016) {
        // The pending byte is left untouched on this path.
        the_machine().msrs[fake::msr_ghcb] = fake::msr_protocol_answer(word);
        return;
    }
    if (pending == 1) {
        if (h.svsm_answer) {
            h.svsm_answer(*r, pending);
        } else {
            // By default the SVSM takes the call: the pending byte becomes 0 and rax becomes 0.
            pending = 0;
            r->rax = 0;
        }
    }
    // Every 0x016 request, whether taken or not, leaves svsm_response (0x017 by default) in the
    // MSR.
    the_machine().msrs[fake::msr_ghcb] = h.svsm_response;
}

// Logs the registers as they reach the module; without tdcall_answer every TDCALL returns 0.
static uint64_t tdcall_common(uint64_t leaf, tdcall_regs* r) {
    auto& h = the_hypervisor();
    h.tdcalls.push_back({leaf, *r});
    return h.tdcall_answer ? h.tdcall_answer(leaf, *r) : 0;
}

uint64_t tdcall_partial(uint64_t leaf, tdcall_regs* r, bool write_back) {
    tdcall_regs copy = *r;
    // Only RCX, RDX and R8-R11 reach the module.
    copy.r12 = copy.r13 = copy.r14 = copy.r15 = copy.rbx = copy.rdi = copy.rsi = 0;
    // The answer sees and edits only the copy; the caller's other registers stay as they were.
    uint64_t rax = tdcall_common(leaf, &copy);
    if (write_back) {
        r->rcx = copy.rcx;
        r->rdx = copy.rdx;
        r->r8 = copy.r8;
        r->r9 = copy.r9;
        r->r10 = copy.r10;
        r->r11 = copy.r11;
    }
    return rax;
}

// Passes the caller's registers directly, so any change tdcall_answer makes reaches the caller.
uint64_t tdcall_full(uint64_t leaf, tdcall_regs* r) { return tdcall_common(leaf, r); }

}  // namespace varnu::hw
