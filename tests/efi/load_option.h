// EFI_LOAD_OPTION records as a boot manager hands them over in LoadOptions:
// attributes, file-path length, description, device path, optional data.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace varnu::fake {

inline std::vector<uint8_t> load_option(uint32_t attributes, const std::u16string& description,
                                        std::vector<uint8_t> path, int path_len_adjust, const std::u16string& data) {
    std::vector<uint8_t> b(6);
    std::memcpy(b.data(), &attributes, 4);
    uint16_t fpl = (uint16_t)(path.size() + path_len_adjust);
    std::memcpy(b.data() + 4, &fpl, 2);
    for (char16_t c : description + u'\0') {
        b.push_back((uint8_t)c);
        b.push_back((uint8_t)(c >> 8));
    }
    b.insert(b.end(), path.begin(), path.end());
    for (char16_t c : data) {
        b.push_back((uint8_t)c);
        b.push_back((uint8_t)(c >> 8));
    }
    return b;
}

// A hard-drive-like node (type 4, 8 bytes) and the end node.
inline const std::vector<uint8_t> a_path = {4, 1, 8, 0, 1, 2, 3, 4, 0x7f, 0xff, 4, 0};

// A node of odd length (5 bytes) and the end node: the optional data after
// it starts at an odd offset.
inline const std::vector<uint8_t> odd_path = {4, 1, 5, 0, 0x42, 0x7f, 0xff, 4, 0};

}  // namespace varnu::fake
