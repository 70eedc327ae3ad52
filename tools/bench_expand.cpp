// bench_expand PAYLOAD [ROUNDS]: times the image's expand_payload_image and its zstd build against the system libzstd.
//
// The image side is the image's own objects (expansion, zstd, runtime with
// its memcpy/memmove/memset, image flags), joined with the benchmark
// kernel's payload and renamed by bench-image-objects.sh so that they link
// into this host program without replacing anything of the C library:
// (a) expand_payload_image: decompression, segment moves and relocation,
//     exactly as the image runs it;
// (z) the image's zstd alone, driven as the expansion drives it (static
//     context, frame measurement, one-shot decompression with the context);
// (b) the system libzstd's one-shot ZSTD_decompress of the same frame.
// All write the same, already touched, buffer. Each round runs all three
// back to back, in rotating order; the report gives the best and the median
// of the rounds and the median of the rounds' own ratios, which holds up
// best when other work shares the machine. Times are this thread's CPU time.
#include <cpuid.h>
#include <elf.h>
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

extern "C" {
int64_t image_expand_payload_image(uint64_t output, uint64_t virt_base, void (*error_cb)(const char*));
const uint8_t* image_compressed_image_bytes(void);
void* image_ZSTD_initStaticDCtx(void* workspace, size_t size);
size_t image_ZSTD_estimateDCtxSize(void);
size_t image_ZSTD_findFrameCompressedSize(const void* src, size_t size);
size_t image_ZSTD_decompressDCtx(void* dctx, void* dst, size_t capacity, const void* src, size_t size);
unsigned image_ZSTD_isError(size_t code);
const char* image_ZSTD_getErrorName(size_t code);
}

namespace {

[[noreturn]] void die(const char* what, const char* detail = "") {
    std::fprintf(stderr, "bench_expand: %s%s\n", what, detail);
    std::exit(1);
}

void expansion_failed(const char* message) { die("image expansion: ", message); }

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool cpu_has_bmi2() {
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8));
}

constexpr uint64_t link_phys = 0x1000000;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: bench_expand PAYLOAD [ROUNDS]");
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) die("cannot read ", argv[1]);
    std::vector<uint8_t> payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (payload.size() < 8) die("payload too short");
    if (std::memcmp(payload.data(), image_compressed_image_bytes(), payload.size()) != 0)
        die("the image objects carry another payload than ", argv[1]);

    uint32_t expanded = 0;
    std::memcpy(&expanded, payload.data() + payload.size() - 4, 4);
    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    if (ZSTD_isError(frame)) die("not a zstd frame: ", ZSTD_getErrorName(frame));

    std::vector<uint8_t> reference(expanded), out(expanded);
    std::memset(out.data(), 0xa5, out.size());  // fault every page in before timing
    size_t got = ZSTD_decompress(reference.data(), reference.size(), payload.data(), frame);
    if (ZSTD_isError(got) || got != expanded) die("system libzstd cannot decompress the payload");
    size_t workspace_size = image_ZSTD_estimateDCtxSize();
    std::vector<uint64_t> workspace((workspace_size + 7) / 8);

    // The expansion at the link base leaves every segment's file bytes at
    // its physical address - 16 MiB.
    Elf64_Ehdr eh;
    std::memcpy(&eh, reference.data(), sizeof eh);
    if (image_expand_payload_image((uint64_t)out.data(), link_phys, expansion_failed) !=
        (int64_t)(eh.e_entry - link_phys))
        die("image expansion: wrong entry offset");
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, reference.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD &&
            std::memcmp(out.data() + ph.p_paddr - link_phys, reference.data() + ph.p_offset, ph.p_filesz) != 0)
            die("image expansion: a segment is not where it belongs");
    }

    std::function<void()> runs[3] = {
        [&] {  // (a): at a randomised-looking base, so the fields are patched
            if (image_expand_payload_image((uint64_t)out.data(), 0x5000000, expansion_failed) < 0)
                die("image expansion failed");
        },
        [&] {  // (z)
            void* dctx = image_ZSTD_initStaticDCtx(workspace.data(), workspace_size);
            if (!dctx) die("image zstd: no context");
            size_t measured = image_ZSTD_findFrameCompressedSize(payload.data(), payload.size());
            if (image_ZSTD_isError(measured)) die("image zstd: ", image_ZSTD_getErrorName(measured));
            size_t produced = image_ZSTD_decompressDCtx(dctx, out.data(), out.size(), payload.data(), measured);
            if (image_ZSTD_isError(produced) || produced != expanded) die("image zstd failed");
        },
        [&] {  // (b)
            size_t produced = ZSTD_decompress(out.data(), out.size(), payload.data(), frame);
            if (ZSTD_isError(produced) || produced != expanded) die("system libzstd failed");
        },
    };
    std::vector<double> times[3], ratio_a, ratio_z;
    for (int round = 0; round < rounds; ++round) {
        double t[3];
        for (int k = 0; k < 3; ++k) {
            int which = (k + round) % 3;
            double start = cpu_now();
            runs[which]();
            t[which] = cpu_now() - start;
            times[which].push_back(t[which]);
        }
        ratio_a.push_back(t[2] / t[0]);  // throughput ratios against (b)
        ratio_z.push_back(t[2] / t[1]);
    }
    // The last run was not checked inside the loop; check the image zstd's.
    runs[1]();
    if (std::memcmp(out.data(), reference.data(), expanded) != 0) die("image zstd: wrong output");

    double mb = expanded / 1e6;
    auto best = [&](int i) { return mb / *std::min_element(times[i].begin(), times[i].end()); };
    auto mid = [&](int i) { return mb / median(times[i]); };
    std::printf("payload: %zu bytes compressed, %u bytes expanded (ratio %.2f), %d rounds, CPU %s BMI2\n",
                payload.size(), expanded, (double)expanded / payload.size(), rounds,
                cpu_has_bmi2() ? "with" : "without");
    std::printf("(a) image expand_payload_image: best %7.1f MB/s, median %7.1f MB/s\n", best(0), mid(0));
    std::printf("(z) image zstd alone          : best %7.1f MB/s, median %7.1f MB/s\n", best(1), mid(1));
    std::printf("(b) system ZSTD_decompress    : best %7.1f MB/s, median %7.1f MB/s (libzstd %s)\n", best(2),
                mid(2), ZSTD_versionString());
    std::printf("ratio (a)/(b): best %.3f, median %.3f, median of rounds %.3f\n", best(0) / best(2),
                mid(0) / mid(2), median(ratio_a));
    std::printf("ratio (z)/(b): best %.3f, median %.3f, median of rounds %.3f\n", best(1) / best(2),
                mid(1) / mid(2), median(ratio_z));
    return 0;
}
