// Host helper of the disassembler comparison: decodes many byte windows and
// reports each result and length.
//
//   decoder_lengths BLOB QUERIES OUT
// QUERIES holds records of 8 bytes (u32 offset into BLOB, u8 length,
// u8 mode, 2 bytes of padding); OUT receives six bytes per record: the
// result as a signed byte (0, -61, -22), total_len and the attribute word
// (u32), which tells the comparison where the tables have no entry.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "confidential/decoder/attr_tables.h"
#include "confidential/decoder/insn_decoder.h"

namespace {

std::vector<unsigned char> slurp(const char* path) {
    std::vector<unsigned char> data;
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        exit(2);
    }
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s BLOB QUERIES OUT\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> blob = slurp(argv[1]);
    std::vector<unsigned char> queries = slurp(argv[2]);
    if (queries.size() % 8) {
        fprintf(stderr, "%s: not a whole number of records\n", argv[2]);
        return 2;
    }
    varnu::decode_tables_bind();
    std::vector<unsigned char> out;
    out.reserve(queries.size() / 4);
    for (size_t i = 0; i < queries.size(); i += 8) {
        const unsigned char* q = &queries[i];
        size_t off = q[0] | q[1] << 8 | q[2] << 16 | static_cast<size_t>(q[3]) << 24;
        unsigned len = q[4], mode = q[5];
        if (off > blob.size() || len > blob.size() - off) {
            fprintf(stderr, "record %zu lies outside the blob\n", i / 8);
            return 2;
        }
        // An exact-size copy, so that the sanitizer sees any read past it.
        std::vector<unsigned char> window(blob.begin() + off, blob.begin() + off + len);
        varnu::decoded_insn d;
        int r = varnu::decode_whole_insn(&d, window.data(), static_cast<int>(len), mode);
        out.push_back(static_cast<unsigned char>(static_cast<signed char>(r)));
        out.push_back(r == 0 ? d.total_len : 0);
        for (int b = 0; b < 4; b++) out.push_back(static_cast<unsigned char>(d.attr_word >> (8 * b)));
    }
    FILE* f = fopen(argv[3], "wb");
    if (!f || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
        perror(argv[3]);
        return 2;
    }
    return 0;
}
