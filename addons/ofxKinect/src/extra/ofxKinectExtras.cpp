#include "ofxKinectExtras.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ofxKinectExtrasDetail {

std::vector<std::string> defaultFolders() {
    std::vector<std::string> folders;
    // HOME only decides where the first folder is; nothing else is taken from it.
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') folders.push_back(std::string(home) + "/.libfreenect");
    folders.emplace_back("/usr/local/share/libfreenect");
    folders.emplace_back("/usr/share/libfreenect");
    return folders;
}

namespace {

// Reads exactly size bytes of fd, or nothing.
std::vector<unsigned char> readAll(int fd, size_t size) {
    std::vector<unsigned char> bytes(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes.data() + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        done += static_cast<size_t>(n);
    }
    return bytes;
}

}  // namespace

std::vector<unsigned char> loadFrom(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        const std::string path = folder + "/audios.bin";
        // Non-blocking, so that opening a FIFO (which waits for a writer) or a
        // device returns at once; without a controlling-terminal take-over.
        // Only a regular file is read, and reads of one never block.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            continue;
        }
        std::vector<unsigned char> bytes;
        const auto size = static_cast<unsigned long long>(st.st_size);
        if (size == kSize1473 || size == kSizek4w) bytes = readAll(fd, static_cast<size_t>(size));
        ::close(fd);
        return bytes;
    }
    return {};
}

}  // namespace ofxKinectExtrasDetail

namespace {

// libfreenect keeps the pointer for as long as its context lives, which can be
// until the process exits: the image is never freed.
std::vector<unsigned char>& firmware() {
    static std::vector<unsigned char>* image =
        new std::vector<unsigned char>(ofxKinectExtrasDetail::loadFrom(ofxKinectExtrasDetail::defaultFolders()));
    return *image;
}

unsigned char* dataIf(unsigned int size) {
    std::vector<unsigned char>& fw = firmware();
    return fw.size() == size ? fw.data() : nullptr;
}

unsigned int sizeIf(unsigned int size) { return firmware().size() == size ? size : 0; }

}  // namespace

unsigned char* ofxKinectExtras::getFWData1473() { return dataIf(ofxKinectExtrasDetail::kSize1473); }
unsigned int ofxKinectExtras::getFWSize1473() { return sizeIf(ofxKinectExtrasDetail::kSize1473); }
unsigned char* ofxKinectExtras::getFWDatak4w() { return dataIf(ofxKinectExtrasDetail::kSizek4w); }
unsigned int ofxKinectExtras::getFWSizek4w() { return sizeIf(ofxKinectExtrasDetail::kSizek4w); }
