// One job per image: an exclusive flock(2) on a file in the image's state/ folder. The kernel drops the
// lock when its holder ends in any way (a crash, kill -9), so a lock is never left behind; and since a
// flock belongs to one open file description, two holders in one process exclude each other as two
// processes do.
#include "platform/sim/sim.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace sim {

namespace fs = std::filesystem;

ImageLock::ImageLock(ImageLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ImageLock& ImageLock::operator=(ImageLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ImageLock::~ImageLock() {
    if (fd_ >= 0) close(fd_); // closing the only descriptor releases the lock
}

std::optional<ImageLock> LockImage(const fs::path& image, std::string* error) {
    const fs::path file = image / "state" / kImageLockFile;
    // Close-on-exec: a program the holder starts must not keep the image locked after the holder ends.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = "cannot lock the image " + image.string() + ": " + file.string() + ": " +
                     std::strerror(errno);
        return std::nullopt;
    }
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int why = errno;
        close(fd);
        if (error) {
            *error = why == EWOULDBLOCK
                         ? "the image " + image.string() +
                               " is in use: another job, edit, boot or program is changing it"
                         : "cannot lock the image " + image.string() + ": " + std::strerror(why);
        }
        return std::nullopt;
    }
    return ImageLock(fd);
}

} // namespace sim
