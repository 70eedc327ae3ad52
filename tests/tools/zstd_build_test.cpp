// Our build of zstd (zstd_host: the image's sources and configuration,
// compiled for the host) does what the payload expansion relies on: a static
// context in caller memory, frame measurement that leaves out the trailer,
// one-shot decompression into a buffer of exactly the data's size despite the
// frame's 128 MiB window, and the error numbers the image's messages map.
#define ZSTD_STATIC_LINKING_ONLY
#include <elf.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "sample_payload.h"
#include "tools/file_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

using varnu::fixture::read_file;

uint32_t trailer(const bytes& payload) {
    uint32_t v;
    std::memcpy(&v, payload.data() + payload.size() - 4, 4);
    return v;
}

class ZstdBuild : public ::testing::Test {
protected:
    void SetUp() override {
        payload = read_file(VARNU_SAMPLE_PAYLOAD);
        kernel = read_file(VARNU_SAMPLE_KERNEL_ELF);
        ASSERT_GT(payload.size(), 8u);
        workspace.assign(ZSTD_estimateDCtxSize() / 8 + 2, 0);
    }
    ZSTD_DCtx* context() {
        return ZSTD_initStaticDCtx(workspace.data(), ZSTD_estimateDCtxSize());
    }
    // Result of a one-shot decompression of src into capacity bytes.
    size_t decompress(const bytes& src, size_t src_size, size_t capacity) {
        out.assign(capacity, 0);
        ZSTD_DCtx* dctx = context();
        EXPECT_NE(dctx, nullptr);
        return ZSTD_decompressDCtx(dctx, out.data(), out.size(), src.data(), src_size);
    }
    bytes payload, kernel, out;
    std::vector<uint64_t> workspace;
};

TEST_F(ZstdBuild, StaticContextNeedsItsFullSizeAndEightByteAlignment) {
    size_t size = ZSTD_estimateDCtxSize();
    // The size the image's heap must provide (0x176d8 without the BMI2
    // dispatch, 8 more with it); well inside the 192 KiB heap either way.
    EXPECT_GE(size, 0x176d8u);
    EXPECT_LE(size, 0x176e0u);
    EXPECT_NE(ZSTD_initStaticDCtx(workspace.data(), size), nullptr);
    EXPECT_EQ(ZSTD_initStaticDCtx(workspace.data(), size - 1), nullptr);
    EXPECT_EQ(ZSTD_initStaticDCtx(reinterpret_cast<uint8_t*>(workspace.data()) + 4, size), nullptr);
}

TEST_F(ZstdBuild, MeasuresTheFrameAndDecompressesItInOneShot) {
    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    ASSERT_FALSE(ZSTD_isError(frame)) << ZSTD_getErrorName(frame);
    EXPECT_EQ(frame, payload.size() - 4) << "the trailer is not part of the frame";

    // Exactly the data's size: far below the frame's window.
    size_t got = decompress(payload, frame, trailer(payload));
    ASSERT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
    EXPECT_EQ(got, trailer(payload));
    // The kernel's loaded bytes, at their offsets.
    Elf64_Ehdr eh;
    std::memcpy(&eh, kernel.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, kernel.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        ASSERT_LE(ph.p_offset + ph.p_filesz, out.size());
        EXPECT_TRUE(std::equal(kernel.begin() + ph.p_offset, kernel.begin() + ph.p_offset + ph.p_filesz,
                               out.begin() + ph.p_offset)) << "segment " << i;
    }

    // A larger buffer is fine too; the count is what the frame held.
    EXPECT_EQ(decompress(payload, frame, trailer(payload) + 4096), trailer(payload));
}

TEST_F(ZstdBuild, ErrorNumbersTheImageMapsToItsMessages) {
    size_t frame = payload.size() - 4;
    struct error_case {
        const char* name;
        void (*damage)(bytes&);
        size_t capacity_less;
        ZSTD_ErrorCode code;
    };
    const error_case cases[] = {
        {"wrong magic", [](bytes& p) { p[0] ^= 0xff; }, 0, ZSTD_error_prefix_unknown},   // 10
        {"checksum", [](bytes& p) { p[p.size() - 5] ^= 0x01; }, 0, ZSTD_error_checksum_wrong},  // 22
        {"buffer one byte short", [](bytes&) {}, 1, ZSTD_error_dstSize_tooSmall},  // 70
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes damaged = payload;
        c.damage(damaged);
        size_t got = decompress(damaged, frame, trailer(payload) - c.capacity_less);
        ASSERT_TRUE(ZSTD_isError(got));
        EXPECT_EQ(ZSTD_getErrorCode(got), c.code);
        EXPECT_EQ((int32_t)(uint32_t)got, -(int32_t)c.code) << "low 32 bits are the negated code";
        EXPECT_GT(got, (size_t)-120);
    }
    // The measurement sees a wrong magic too.
    bytes not_zstd = payload;
    not_zstd[1] = 0;
    EXPECT_EQ(ZSTD_getErrorCode(ZSTD_findFrameCompressedSize(not_zstd.data(), not_zstd.size())),
              ZSTD_error_prefix_unknown);
}

}  // namespace
