// bench_expand PAYLOAD [ROUNDS]: times the image's zstd build (image flags, image memcpy) against the system libzstd on one payload.
//
// (a) the decompressor as the image runs it: zstd_image and runtime_image
//     objects, joined and renamed by bench-image-objects.sh, driven like the
//     expansion drives it (static context in a workspace, frame measured,
//     one-shot decompression with the context);
// (b) the system libzstd's one-shot ZSTD_decompress of the same frame.
// Both decompress into the same, already touched, buffer. Each round runs
// both, back to back and in alternating order; the report gives the best and
// the median of the rounds and the median of the rounds' own ratios, which
// holds up best when other work shares the machine.
#include <cpuid.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <time.h>
#include <vector>

extern "C" {
void* image_ZSTD_initStaticDCtx(void* workspace, size_t size);
size_t image_ZSTD_estimateDCtxSize(void);
size_t image_ZSTD_findFrameCompressedSize(const void* src, size_t size);
size_t image_ZSTD_decompressDCtx(void* dctx, void* dst, size_t capacity, const void* src, size_t size);
unsigned image_ZSTD_isError(size_t code);
const char* image_ZSTD_getErrorName(size_t code);
}

namespace {

// CPU time of this thread: time spent preempted by other work on a shared
// machine does not count against either side.
struct clock_type {
    using time_point = double;
    static time_point now() {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec * 1e-9;
    }
};

[[noreturn]] void die(const char* what, const char* detail = "") {
    std::fprintf(stderr, "bench_expand: %s%s\n", what, detail);
    std::exit(1);
}

double seconds_since(clock_type::time_point start) { return clock_type::now() - start; }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool cpu_has_bmi2() {
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: bench_expand PAYLOAD [ROUNDS]");
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) die("cannot read ", argv[1]);
    std::vector<uint8_t> payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (payload.size() < 8) die("payload too short");

    uint32_t expanded = 0;
    std::memcpy(&expanded, payload.data() + payload.size() - 4, 4);
    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    if (ZSTD_isError(frame)) die("not a zstd frame: ", ZSTD_getErrorName(frame));

    std::vector<uint8_t> reference(expanded), out(expanded);
    std::memset(out.data(), 0xa5, out.size());  // fault every page in before timing
    size_t workspace_size = image_ZSTD_estimateDCtxSize();
    std::vector<uint64_t> workspace((workspace_size + 7) / 8);

    size_t got = ZSTD_decompress(reference.data(), reference.size(), payload.data(), frame);
    if (ZSTD_isError(got) || got != expanded) die("system libzstd cannot decompress the payload");

    auto run_image = [&] {
        auto start = clock_type::now();
        void* dctx = image_ZSTD_initStaticDCtx(workspace.data(), workspace_size);
        if (!dctx) die("image: no context");
        size_t measured = image_ZSTD_findFrameCompressedSize(payload.data(), payload.size());
        if (image_ZSTD_isError(measured)) die("image: ", image_ZSTD_getErrorName(measured));
        size_t produced = image_ZSTD_decompressDCtx(dctx, out.data(), out.size(), payload.data(), measured);
        double time = seconds_since(start);
        if (image_ZSTD_isError(produced)) die("image: ", image_ZSTD_getErrorName(produced));
        if (produced != expanded || std::memcmp(out.data(), reference.data(), expanded) != 0)
            die("image: wrong output");
        return time;
    };
    auto run_system = [&] {
        auto start = clock_type::now();
        size_t produced = ZSTD_decompress(out.data(), out.size(), payload.data(), frame);
        double time = seconds_since(start);
        if (ZSTD_isError(produced) || produced != expanded) die("system libzstd failed");
        return time;
    };

    std::vector<double> image_times, system_times, ratios;
    for (int round = 0; round < rounds; ++round) {
        double image, system;
        if (round % 2) {
            system = run_system();
            image = run_image();
        } else {
            image = run_image();
            system = run_system();
        }
        image_times.push_back(image);
        system_times.push_back(system);
        ratios.push_back(system / image);  // throughput ratio (a)/(b)
    }

    double mb = expanded / 1e6;
    double image_best = mb / *std::min_element(image_times.begin(), image_times.end());
    double system_best = mb / *std::min_element(system_times.begin(), system_times.end());
    double image_median = mb / median(image_times);
    double system_median = mb / median(system_times);
    std::printf("payload: %zu bytes compressed, %u bytes expanded (ratio %.2f), %d rounds, CPU %s BMI2\n",
                payload.size(), expanded, (double)expanded / payload.size(), rounds,
                cpu_has_bmi2() ? "with" : "without");
    std::printf("(a) image zstd   : best %8.1f MB/s, median %8.1f MB/s\n", image_best, image_median);
    std::printf("(b) system zstd  : best %8.1f MB/s, median %8.1f MB/s (%s)\n", system_best, system_median,
                ZSTD_versionString());
    std::printf("ratio (a)/(b)    : best %.3f, median %.3f, median of rounds %.3f\n", image_best / system_best,
                image_median / system_median, median(ratios));
    return 0;
}
