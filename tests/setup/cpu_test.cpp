// The setup program's processor fitness check: the probe, the verdict, the
// vendor work-arounds and the report.
#include "image/setup/console.h"
#include "image/setup/cpu_fitness.h"
#include "setup_test.h"

using namespace varnu::setup;
using namespace varnu::setup::test;

namespace {

// Exactly the leaf-1 EDX set the gate requires: the fit row expects nothing missing, the 486 row
// with EDX 0x1 expects every other bit missing, and the report row without bit 0 names fpu.
constexpr uint32_t LEAF1_EDX = 0x0700a169;
// Bit 29 of leaf 0x80000001 EDX; the rows treat a processor without it as having no long mode, and
// only with it does the gate report level 64.
constexpr uint32_t LM = 1u << 29;

// Leaf 0's vendor words, each named for the register that returns it; install puts each into that
// register's slot of the leaf record.
struct vendor {
    uint32_t ebx, edx, ecx;
};
constexpr vendor INTEL = {0x756e6547, 0x49656e69, 0x6c65746e};
constexpr vendor AMD = {0x68747541, 0x69746e65, 0x444d4163};
constexpr vendor CENTAUR = {0x746e6543, 0x48727561, 0x736c7561};
// Shares its EBX word with INTEL, so only the EDX and ECX words tell the two apart.
constexpr vendor TRANSMETA = {0x756e6547, 0x54656e69, 0x3638784d};

struct Cpu : SetupTest {
    // Records are EAX, EBX, ECX, EDX, as the probe test shows with leaf 1's ECX 0x11 landing in
    // words[4]. Leaf 0 gives 0xd as the highest standard leaf, so leaf 7 is in range; a max_ext
    // below 0x80000001 hides the leaf that carries LM.
    void install(vendor v, uint32_t signature, uint32_t edx1, uint32_t edx81, uint32_t max_ext = 0x80000008) {
        hw().set_cpuid(0, {0xd, v.ebx, v.ecx, v.edx});
        hw().set_cpuid(1, {signature, 0, 0x11, edx1});
        hw().set_cpuid(7, {0, 0, 0x77, 0});
        hw().set_cpuid(0x80000000, {max_ext, 0, 0, 0});
        hw().set_cpuid(0x80000001, {0, 0, 0x66, edx81});
    }
};

}  // namespace

TEST_F(Cpu, ProbeFillsTheRecord) {
    install(INTEL, 0x000306a9, LEAF1_EDX, LM);
    hw().cr0 = 0x6000001c;  // EM and TS set
    setup_cpu_probe();
    // Only bits 2 and 3 (mask 0xc) are checked: the probe clears them.
    EXPECT_EQ(hw().cr0 & 0xc, 0u);
    // Signature 0x306a9 has family field 6, and its model is the extended model 3 shifted by 4
    // plus 0xa, giving 0x3a. The probe's level is the family; only the gate raises it to 64.
    EXPECT_EQ(setup_cpu_caps.family, 6);
    EXPECT_EQ(setup_cpu_caps.level, 6);
    EXPECT_EQ(setup_cpu_caps.model, 0x3a);
    // Word slots: leaf 1 EDX to 0, 0x80000001 EDX to 1, leaf 1 ECX to 4, 0x80000001 ECX to 6, leaf
    // 7 ECX to 16.
    EXPECT_EQ(setup_cpu_caps.words[0], LEAF1_EDX);
    EXPECT_EQ(setup_cpu_caps.words[1], LM);
    EXPECT_EQ(setup_cpu_caps.words[4], 0x11u);
    EXPECT_EQ(setup_cpu_caps.words[6], 0x66u);
    EXPECT_EQ(setup_cpu_caps.words[16], 0x77u);
    EXPECT_EQ(0, std::memcmp(setup_cpu_caps.vendor, "GenuineIntel", 12));
    // Once per boot.
    size_t calls = hw().cpuid_calls.size();
    setup_cpu_probe();
    EXPECT_EQ(hw().cpuid_calls.size(), calls);
}

TEST_F(Cpu, Verdicts) {
    struct {
        const char* what;
        vendor v;
        uint32_t sig, edx1, edx81, max_ext;
        bool cpuid;
        int32_t verdict, level;
        uint32_t missing0;
    } cases[] = {
        {"fit", INTEL, 0x306a9, LEAF1_EDX, LM, 0x80000008, true, 0, 64, 0},
        {"no long mode", INTEL, 0x306a9, LEAF1_EDX, 0, 0x80000008, true, -1, 6, 0},
        {"no extended leaf", INTEL, 0x306a9, LEAF1_EDX, LM, 0x80000000, true, -1, 6, 0},
        {"no PAE", INTEL, 0x306a9, LEAF1_EDX & ~(1u << 6), LM, 0x80000008, true, -1, 64, 1u << 6},
        {"486", INTEL, 0x480, 0x1, 0, 0, true, -1, 4, LEAF1_EDX & ~1u},
        {"no CPUID at all", INTEL, 0, 0, 0, 0, false, -1, 4, LEAF1_EDX & ~1u},
    };
    for (auto& c : cases) {
        fake::reset_setup();
        install(c.v, c.sig, c.edx1, c.edx81, c.max_ext);
        rmm().cpuid_present = c.cpuid;
        int32_t level = 0, req = 0;
        // A non-null sentinel, so the row with nothing missing shows the gate wrote the pointer.
        uint32_t* missing = (uint32_t*)1;
        // The no-extended-leaf row installs LM, but with max_ext 0x80000000 that leaf is out of
        // range, so the level stays at the family, 6.
        EXPECT_EQ(cpu_level_gate(&level, &req, &missing), c.verdict) << c.what;
        EXPECT_EQ(level, c.level) << c.what;
        EXPECT_EQ(req, 64) << c.what;
        EXPECT_EQ(missing ? missing[0] : 0u, c.missing0) << c.what;
        if (!c.cpuid) {
            EXPECT_TRUE(hw().cpuid_calls.empty());
        }
        // The result does not depend on the outputs being asked for.
        EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), c.verdict) << c.what;
    }
}

TEST_F(Cpu, AmdWithHiddenSse) {
    // The firmware hid SSE and SSE2 through HWCR bit 15; clearing it makes
    // leaf 1 show them.
    install(AMD, 0x00100f22, LEAF1_EDX & ~(3u << 25), LM);
    // Bit 15 and bit 4 set; the expected write 0x10 clears only bit 15.
    hw().msrs[0xc0010015] = 0x8010;
    // Makes leaf 1 report the full word once bit 15 is clear.
    hw().on_msr_write = [this](uint32_t msr, uint64_t v) {
        if (msr == 0xc0010015 && !(v & 0x8000)) hw().set_cpuid(1, {0x00100f22, 0, 0, LEAF1_EDX});
    };
    EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(hw().msr_writes, (std::vector<std::pair<uint32_t, uint64_t>>{{0xc0010015, 0x10}}));

    // A processor that keeps them hidden stays unfit.
    fake::reset_setup();
    install(AMD, 0x00100f22, LEAF1_EDX & ~(3u << 25), LM);
    // Without the hook leaf 1 keeps SSE hidden: the MSR is still written once, and the verdict
    // stays -1.
    EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(hw().msr_writes.size(), 1u);

    // Another missing bit besides them: no work-around.
    fake::reset_setup();
    install(AMD, 0x00100f22, LEAF1_EDX & ~(3u << 25 | 1u << 6), LM);
    EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(hw().msr_writes.empty());
}

TEST_F(Cpu, CentaurCx8AndTransmeta) {
    install(CENTAUR, 0x6a0, LEAF1_EDX & ~(1u << 8), LM);
    hw().msrs[0x1107] = 0x1;
    EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), 0);
    // Signature 0x6a0 is family 6, model 0xa; the gate ORs 0x82 into MSR 0x1107, keeping bit 0.
    EXPECT_EQ(hw().msrs[0x1107], 0x83u);

    fake::reset_setup();
    install(CENTAUR, 0x650, LEAF1_EDX & ~(1u << 8), LM);  // model 5: no work-around
    EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(hw().msr_writes.empty());

    fake::reset_setup();
    install(TRANSMETA, 0x543, LEAF1_EDX & ~(1u << 6), LM);
    hw().msrs[0x80860004] = 0x12345678'00000000ull | 0xfffffffe;
    EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), -1);  // the table keeps PAE hidden
    ASSERT_EQ(hw().msr_writes.size(), 2u);
    // The high word 0x12345678 survives both writes; only the low word is changed.
    EXPECT_EQ(hw().msr_writes[0].second, 0x12345678'ffffffffull);
    EXPECT_EQ(hw().msr_writes[1].second, 0x12345678'fffffffeull);  // put back

    // Without long mode too, no work-around applies (two words miss bits).
    fake::reset_setup();
    // SSE hidden and LM absent together: words 0 and 1 both miss bits.
    install(AMD, 0x00100f22, LEAF1_EDX & ~(3u << 25), 0);
    EXPECT_EQ(cpu_level_gate(nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(hw().msr_writes.empty());
}

TEST_F(Cpu, Reports) {
    struct {
        const char* what;
        uint32_t sig, edx1, edx81;
        const char* text;
    } cases[] = {
        {"fit", 0x306a9, LEAF1_EDX, LM, ""},
        {"no long mode, family 6", 0x306a9, LEAF1_EDX, 0,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"no long mode, family 15", 0xf29, LEAF1_EDX, 0,
         "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
        {"486", 0x480, 1, 0, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
        {"no PAE", 0x306a9, LEAF1_EDX & ~(1u << 6), LM,
         "This kernel requires the following features not present on the CPU:\r\npae \r\n"},
        {"no FPU, CX8, SSE2", 0x306a9, LEAF1_EDX & ~(1u | 1u << 8 | 1u << 26), LM,
         "This kernel requires the following features not present on the CPU:\r\nfpu cx8 sse2 \r\n"},
    };
    for (auto& c : cases) {
        fake::reset_setup();
        install(INTEL, c.sig, c.edx1, c.edx81);
        hw().fpu_present = false;  // the leaf-1 word decides
        EXPECT_EQ(report_cpu_fitness(), *c.text ? -1 : 0) << c.what;
        EXPECT_EQ(rmm().tty, c.text) << c.what;
    }
}

