/*
 * Follows a growing file by polling. poll() opens it afresh, continues at offset_ and moves
 * finished lines into lines_, while partial_ holds an unfinished one until its line feed comes;
 * waitFor() repeats this until a line matches, the writer has ended or time is up.
 */
#include "report.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace e2e {

const std::vector<std::string>& ReportTail::poll() {
    FILE* f = std::fopen(path_.c_str(), "rb");
    // A file that is not there yet is no error: the lines known so far are returned, and a later
    // poll tries again.
    if (!f) return lines_;
    if (std::fseek(f, offset_, SEEK_SET) == 0) {
        char buf[8192];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            offset_ += long(n);
            for (size_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') {
                    lines_.push_back(partial_);
                    partial_.clear();
                } else {
                    partial_.push_back(buf[i]);
                }
            }
        }
    }
    std::fclose(f);
    return lines_;
}

int ReportTail::waitFor(const std::function<bool(const std::string&)>& pred,
                        double timeoutSeconds, size_t from) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeoutSeconds));
    size_t next = from;
    for (;;) {
        // Asked before the look: what the writer wrote before it ended is all in.
        const bool ended = writerEnded_ && writerEnded_();
        poll();
        for (; next < lines_.size(); ++next)
            if (pred(lines_[next])) return int(next);
        // Tested after the look, so even a timeout of 0 reads the file once.
        if (ended || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ReportTail::text() const {
    std::string t;
    for (const auto& l : lines_) t += l + "\n";
    return t;
}

}  // namespace e2e
