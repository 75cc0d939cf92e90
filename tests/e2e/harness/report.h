#pragma once
// Follows a text file that another process appends to (the simulated Kinect's
// report), line by line, and waits for a line with a time limit.
#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace e2e {

class ReportTail {
public:
    explicit ReportTail(std::string path) : path_(std::move(path)) {}

    // Reads whatever complete lines were appended since the last call.
    const std::vector<std::string>& poll();
    const std::vector<std::string>& lines() const { return lines_; }
    // Index of the first line at index >= from that satisfies pred, waiting up
    // to timeoutSeconds for it; -1 on timeout, or as soon as the writer has
    // ended (watch) without writing one.
    int waitFor(const std::function<bool(const std::string&)>& pred, double timeoutSeconds,
                size_t from = 0);
    void watch(Ended writerEnded) { writerEnded_ = std::move(writerEnded); }
    std::string text() const;

private:
    std::string path_;
    long offset_ = 0;
    std::string partial_;
    std::vector<std::string> lines_;
    Ended writerEnded_;
};

}  // namespace e2e
