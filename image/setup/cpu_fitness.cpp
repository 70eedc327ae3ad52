#include "image/setup/cpu_fitness.h"

#include "image/cpu_verify.h"
#include "image/setup/console.h"
#include "image/setup/realmode.h"
#include "image/setup/strings.h"
#include "runtime/hw.h"

namespace varnu::setup {

setup_cpu_record setup_cpu_caps;
uint32_t cpu_missing_words[CPU_WORDS];
const uint32_t required_cpu_words[CPU_WORDS] = {
    required_leaf1_edx,  // fpu pse msr pae cx8 pge cmov fxsr sse sse2
    1u << 29,            // lm
};

namespace {

constexpr uint32_t CR0_EM = 1u << 2, CR0_TS = 1u << 3;
constexpr uint32_t FEATURE_LM_WORD = 1, FEATURE_LM_BIT = 29;

// Names of the features the report may list, as packed {word, bit, name}
// entries sorted by (word, bit) and closed by (21, 31) with an empty name.
const char cpu_feature_names[] =
    "\x00" "\x00" "fpu" "\0"
    "\x00" "\x03" "pse" "\0"
    "\x00" "\x05" "msr" "\0"
    "\x00" "\x06" "pae" "\0"
    "\x00" "\x08" "cx8" "\0"
    "\x00" "\x0d" "pge" "\0"
    "\x00" "\x0f" "cmov" "\0"
    "\x00" "\x18" "fxsr" "\0"
    "\x00" "\x19" "sse" "\0"
    "\x00" "\x1a" "sse2" "\0"
    "\x01" "\x1d" "lm" "\0"
    "\x03" "\x14" "nopl" "\0"
    "\x03" "\x19" "cpuid" "\0"
    "\x15" "\x1f" "";

char level_name_buffer[8];

bool vendor_is(const char* name) {
    return memcmp(setup_cpu_caps.vendor, name, 12) == 0;
}

const char* cpu_name(int level) {
    if (level == 64) return "x86-64";
    if (level == 15) level = 6;
    setup_sprintf(level_name_buffer, "i%d86", level);
    return level_name_buffer;
}

// The x87 answers FNINIT with status 0 and a control word whose low
// bits read 0x3f.
bool fpu_answers() {
    uint16_t status = 0xffff, control = 0xffff;
    hw::fpu_init();
    hw::fpu_store_status(&status);
    hw::fpu_store_control(&control);
    return status == 0 && (control & 0x103f) == 0x003f;
}

}  // namespace

void setup_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
    hw::cpuid_regs r = hw::cpuid(leaf, subleaf);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

void setup_cpu_probe() {
    setup_cpu_record& c = setup_cpu_caps;
    if (c.probed) return;
    c.probed = 1;

    uint32_t cr0 = (uint32_t)hw::read_cr0();
    if (cr0 & (CR0_EM | CR0_TS)) hw::write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    if (fpu_answers()) c.words[0] |= 1;

    // A processor without CPUID (a 386 or an early 486) would fault on it;
    // it keeps the caller's level and no features.
    if (!rm::has_cpuid()) return;

    hw::cpuid_regs r = hw::cpuid(0, 0);
    uint32_t max_leaf = r.eax;
    c.vendor[0] = r.ebx;
    c.vendor[1] = r.edx;
    c.vendor[2] = r.ecx;
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        r = hw::cpuid(1, 0);
        c.words[4] = r.ecx;
        c.words[0] = r.edx;
        c.family = c.level = (int32_t)((r.eax >> 8) & 0xf);
        c.model = (int32_t)((r.eax >> 4) & 0xf);
        if (c.family >= 6) c.model += (int32_t)(((r.eax >> 16) & 0xf) << 4);
    }
    if (max_leaf >= 7) c.words[16] = hw::cpuid(7, 0).ecx;
    r = hw::cpuid(0x80000000, 0);
    if (r.eax - 0x80000001u <= 0xfffe) {
        r = hw::cpuid(0x80000001, 0);
        c.words[6] = r.ecx;
        c.words[1] = r.edx;
    }
}

uint32_t cpu_check_required() {
    uint32_t missing = 0;
    for (int i = 0; i < CPU_WORDS; i++) {
        cpu_missing_words[i] = required_cpu_words[i] & ~setup_cpu_caps.words[i];
        if (cpu_missing_words[i]) missing |= 1u << i;
    }
    return missing;
}

int32_t cpu_level_gate(int32_t* cpu_level, int32_t* req_level, uint32_t** missing_words) {
    setup_cpu_record& c = setup_cpu_caps;
    __builtin_memset(c.words, 0, sizeof c.words);
    c.level = 4;
    // The words were just cleared, so the probe must fill them again.
    c.probed = 0;
    setup_cpu_probe();
    uint32_t missing = cpu_check_required();
    if (c.words[FEATURE_LM_WORD] & (1u << FEATURE_LM_BIT)) c.level = 64;

    if (missing == 1) {
        constexpr uint32_t SSE_BITS = 1u << 25 | 1u << 26, CX8_BIT = 1u << 8;
        if (!(cpu_missing_words[0] & ~SSE_BITS) && vendor_is("AuthenticAMD")) {
            // The firmware may have hidden SSE: HWCR bit 15.
            constexpr uint32_t MSR_K7_HWCR = 0xc0010015;
            hw::wrmsr(MSR_K7_HWCR, hw::rdmsr(MSR_K7_HWCR) & ~(1ull << 15));
            c.words[0] = hw::cpuid(1, 0).edx;
            missing = cpu_check_required();
        } else if (!(cpu_missing_words[0] & ~CX8_BIT) && vendor_is("CentaurHauls") && c.model >= 6) {
            // CMPXCHG8B is there but not announced: switch it on by hand.
            constexpr uint32_t MSR_VIA_FCR = 0x1107;
            hw::wrmsr(MSR_VIA_FCR, hw::rdmsr(MSR_VIA_FCR) | 0x82);
            c.words[0] |= CX8_BIT;
            missing = cpu_check_required();
        } else if (vendor_is("GenuineTMx86")) {
            // Show every feature for one CPUID, then put the mask back.
            constexpr uint32_t MSR_TMTA_FEATURE_MASK = 0x80860004;
            uint64_t saved = hw::rdmsr(MSR_TMTA_FEATURE_MASK);
            hw::wrmsr(MSR_TMTA_FEATURE_MASK, (saved & 0xffffffff00000000ull) | 0xffffffffu);
            c.words[0] = hw::cpuid(1, 0).edx;
            hw::wrmsr(MSR_TMTA_FEATURE_MASK, saved);
            missing = cpu_check_required();
        }
    }

    if (missing_words) *missing_words = missing ? cpu_missing_words : nullptr;
    if (cpu_level) *cpu_level = c.level;
    if (req_level) *req_level = REQUIRED_CPU_LEVEL;
    return (c.level < REQUIRED_CPU_LEVEL || missing) ? -1 : 0;
}

int32_t report_cpu_fitness() {
    int32_t cpu_level, req_level;
    uint32_t* missing;
    cpu_level_gate(&cpu_level, &req_level, &missing);
    if (cpu_level < req_level) {
        // Two calls: the names share one buffer.
        setup_printf("This kernel requires an %s CPU, ", cpu_name(req_level));
        setup_printf("but only detected an %s CPU.\n", cpu_name(cpu_level));
        return -1;
    }
    if (!missing) return 0;
    setup_puts("This kernel requires the following features not present on the CPU:\n");
    const uint8_t* entry = (const uint8_t*)cpu_feature_names;
    for (int i = 0; i < CPU_WORDS; i++) {
        for (int j = 0; j < 32; j++) {
            if (entry[0] < i || (entry[0] == i && entry[1] < j)) {
                entry += 2;
                while (*entry++) {
                }
            }
            if (missing[i] & (1u << j)) {
                if (entry[0] == i && entry[1] == j && entry[2]) setup_printf("%s ", (const char*)entry + 2);
                else setup_printf("%d:%d ", i, j);
            }
        }
    }
    setup_putc('\n');
    return -1;
}

}  // namespace varnu::setup
