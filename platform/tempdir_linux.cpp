/*
 * Creates private directories and writes and reads whole files with plain POSIX calls. Both file
 * functions hold their descriptor in a Descriptor, so an early error return still closes it.
 * Failures come back as the system's text for errno, and calls interrupted by a signal are
 * retried.
 */
#include "platform/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/expected.h"

namespace platform {

namespace {

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // The close of a written file can report a late write error (NFS, quotas).
    int close() {
        int result = ::close(fd);
        // Cleared even when close failed: Linux has released the number by then, and a second
        // close from the destructor could hit a descriptor another thread has just opened.
        fd = -1;
        return result;
    }
};

}  // namespace

std::expected<NewDirectory, std::string> create_private_directory(const std::filesystem::path& path) {
    // mkdir tests and creates in one step, so no other process can take the name in between.
    if (mkdir(path.c_str(), 0700) == 0) return NewDirectory::created;
    if (errno == EEXIST) return NewDirectory::name_taken;
    return fail(last_os_error_text());
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    Descriptor file{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (file.fd < 0) return fail(last_os_error_text());
    while (!bytes.empty()) {
        ssize_t written = ::write(file.fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        // write may accept less than it was given: if 65,536 of 100,000 bytes go out, the next
        // round offers the remaining 34,464.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    if (file.close() != 0) return fail(last_os_error_text());
    return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    Descriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(last_os_error_text());
    std::string content;
    struct stat info;
    // The size is only a hint for the allocation; the loop reads to the end of the file whatever
    // fstat reports.
    if (fstat(file.fd, &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace platform
