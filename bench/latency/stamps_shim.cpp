// Preloaded into the real program by the latency benchmark (LD_PRELOAD). It
// wraps three calls the program makes into shared libraries and appends one
// line per event to the file named by CORVALIS_LATENCY_STAMPS:
//
//   f <ns> <x> <y>             an infrared frame arrived (libfreenect's video
//                              callback was called) with its pen spot, the
//                              first pixel of value 255 (-1 -1: none)
//   p <ns>                     a frame began (the loop polled the window)
//   s <ns begin> <ns end> <x> <y>
//                              a buffer swap, and the centre of the ring the
//                              frame drew (the one 60-point line loop; -1 -1: none)
//
// Times are CLOCK_MONOTONIC nanoseconds. Each line is one write() to a file
// opened for appending, so the capture thread's lines and the main thread's
// never interleave within a line. Without the variable the wrappers only pass
// the calls on.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <GL/gl.h>
#include <libfreenect.h>

struct GLFWwindow;

namespace {

constexpr int kWidth = 640, kHeight = 480;  // infrared rows above libfreenect's 8 tail rows
constexpr GLsizei kRingPoints = 60;         // the cursor ring's circle resolution

int stampsFd() {
    static const int fd = [] {
        const char* path = std::getenv("CORVALIS_LATENCY_STAMPS");
        return path && *path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    return fd;
}

long long nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void writeLine(const char* line, int length) {
    if (length > 0 && write(stampsFd(), line, static_cast<size_t>(length)) < 0) {
        // Nothing to do: a lost line shows up as a jump the benchmark cannot match.
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Capture thread: the program's callback, wrapped.
std::atomic<freenect_video_cb> programVideoCallback{nullptr};

void stampedVideoFrame(freenect_device* dev, void* video, uint32_t timestamp) {
    const long long t = nowNs();
    int x = -1, y = -1;
    if (video) {
        const auto* first = static_cast<const unsigned char*>(video);
        if (const void* hit = std::memchr(first, 255, static_cast<size_t>(kWidth) * kHeight)) {
            const long offset = static_cast<const unsigned char*>(hit) - first;
            x = static_cast<int>(offset % kWidth);
            y = static_cast<int>(offset / kWidth);
        }
    }
    char line[64];
    writeLine(line, std::snprintf(line, sizeof line, "f %lld %d %d\n", t, x, y));
    if (freenect_video_cb cb = programVideoCallback.load()) cb(dev, video, timestamp);
}

// Main thread: the vertex array last pointed at, and the ring of this frame.
const void* vertexPointer = nullptr;
GLint vertexSize = 0;
GLenum vertexType = 0;
GLsizei vertexStride = 0;
long ringX = -1, ringY = -1;

}  // namespace

extern "C" {

void freenect_set_video_callback(freenect_device* dev, freenect_video_cb cb) {
    static auto real = next<void (*)(freenect_device*, freenect_video_cb)>("freenect_set_video_callback");
    programVideoCallback.store(cb);
    real(dev, cb ? stampedVideoFrame : nullptr);
}

void glVertexPointer(GLint size, GLenum type, GLsizei stride, const void* pointer) {
    static auto real = next<void (*)(GLint, GLenum, GLsizei, const void*)>("glVertexPointer");
    vertexPointer = pointer;
    vertexSize = size;
    vertexType = type;
    vertexStride = stride;
    real(size, type, stride, pointer);
}

void glDrawArrays(GLenum mode, GLint first, GLsizei count) {
    static auto real = next<void (*)(GLenum, GLint, GLsizei)>("glDrawArrays");
    if (mode == GL_LINE_LOOP && count == kRingPoints && vertexPointer && vertexType == GL_FLOAT && vertexSize >= 2) {
        const size_t step = vertexStride ? static_cast<size_t>(vertexStride) : vertexSize * sizeof(float);
        const auto* base = static_cast<const unsigned char*>(vertexPointer) + first * step;
        double sx = 0, sy = 0;
        for (GLsizei i = 0; i < count; ++i) {
            float v[2];
            std::memcpy(v, base + static_cast<size_t>(i) * step, sizeof v);
            sx += v[0];
            sy += v[1];
        }
        ringX = std::lround(sx / count);
        ringY = std::lround(sy / count);
    }
    real(mode, first, count);
}

void glfwPollEvents() {
    static auto real = next<void (*)()>("glfwPollEvents");
    char line[32];
    writeLine(line, std::snprintf(line, sizeof line, "p %lld\n", nowNs()));
    real();
}

void glfwSwapBuffers(GLFWwindow* window) {
    static auto real = next<void (*)(GLFWwindow*)>("glfwSwapBuffers");
    const long long begin = nowNs();
    real(window);
    const long long end = nowNs();
    char line[96];
    writeLine(line, std::snprintf(line, sizeof line, "s %lld %lld %ld %ld\n", begin, end, ringX, ringY));
    ringX = ringY = -1;
}

}  // extern "C"
