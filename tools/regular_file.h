// Reading an input file of the host tools whole, in one pass, with bounded
// work: only a regular file is read (a pipe or a device may never end, and
// the open does not wait for a pipe's writer), only one no larger than the
// caller's limit, and only as many bytes as its size says; all of it
// decided before the bytes are allocated.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnu::tools {

// A file the reader cannot read: "cannot read PATH: reason", with the
// system's reason where there is one.
struct unreadable_file : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A regular file larger than the caller takes; each tool says why.
struct oversized_file : std::runtime_error {
    oversized_file(const std::string& path, uint64_t size, uint64_t limit)
        : std::runtime_error(path + ": " + std::to_string(size) + " bytes, more than " + std::to_string(limit)),
          size(size),
          limit(limit) {}
    uint64_t size, limit;
};

namespace detail {

class open_file {
public:
    explicit open_file(int fd) : fd_(fd) {}
    ~open_file() { close(fd_); }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] inline void cannot_read(const std::string& path, const std::string& why) {
    throw unreadable_file("cannot read " + path + ": " + why);
}

// Reads up to size bytes; returns how many it got before the end. EINTR is
// retried, any other error ends the read with the system's reason.
inline size_t read_some(int fd, uint8_t* to, size_t size, const std::string& path) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, to + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannot_read(path, std::strerror(errno));
        if (n == 0) break;
        got += (size_t)n;
    }
    return got;
}

}  // namespace detail

// The whole of the regular file at path, of at most limit bytes. A file
// that yields more than its size says (a file of the kernel's own such as
// /proc/self/pagemap, of size 0; a file growing while it is read) is
// refused, not read on. One that yields less (it shrank meanwhile) gives
// the bytes it has.
inline std::vector<uint8_t> read_regular_file(const std::string& path, uint64_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) detail::cannot_read(path, std::strerror(errno));
    detail::open_file file(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) detail::cannot_read(path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) detail::cannot_read(path, std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) detail::cannot_read(path, "not a regular file");
    const uint64_t size = (uint64_t)st.st_size;
    if (size > limit) throw oversized_file(path, size, limit);
    std::vector<uint8_t> bytes(size);
    bytes.resize(detail::read_some(fd, bytes.data(), bytes.size(), path));
    if (bytes.size() == size) {
        // Anything past the size: a few KiB tell, in the units such files
        // are read in.
        uint8_t more[4096];
        if (detail::read_some(fd, more, sizeof more, path) != 0)
            detail::cannot_read(path, "it yields more bytes than its size (" + std::to_string(size) + ")");
    }
    return bytes;
}

}  // namespace varnu::tools
