#pragma once
// A child process with its standard output and error read line by line on
// two reader threads, so a test can wait for a log line with a time limit
// while the program keeps running.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

enum class Stream { Out = 0, Err = 1 };

struct ExitStatus {
    bool exited = false;  // true: ended by exit() with `code`; false: killed by `signal`
    int code = -1;
    int signal = 0;
};
// "exit status 3", "killed by signal 11 (Segmentation fault)".
std::string toString(const ExitStatus& s);

// What a wait watches besides its own event: it gives up once this returns
// true (the program it waits on has ended), after a last look for the event.
using Ended = std::function<bool()>;

// The executable `name` found on PATH; empty when there is none.
std::string findOnPath(const std::string& name);
// A new folder only this user may enter, under a short path of its own (a
// socket's path in it must fit a socket address): /tmp/<prefix>-XXXXXX.
// Empty when it cannot be made.
std::string makePrivateDir(const std::string& prefix);

class Process {
public:
    // Starts argv[0] with the current environment, minus `unset`, plus `set`.
    // Returns null (and fills *error) when the program cannot be started.
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset = {},
                                          std::string* error = nullptr);
    ~Process();  // kills the child if it still runs

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // A copy of the lines read so far (without their line feeds).
    std::vector<std::string> lines(Stream s) const;
    // Waits until a line at index >= from satisfies pred; returns its index, or
    // -1 on timeout or when the stream ended without one (the child's end
    // closes it: these waits need no Ended).
    int waitForLine(Stream s, const std::function<bool(const std::string&)>& pred,
                    double timeoutSeconds, size_t from = 0) const;
    int waitForLine(Stream s, const std::string& exact, double timeoutSeconds,
                    size_t from = 0) const;
    // Waits until the stream holds at least n lines.
    bool waitForLineCount(Stream s, size_t n, double timeoutSeconds) const;

    void sendSignal(int sig) const;
    bool running();
    // Whether the child has ended; reaps nothing, so any wait may ask.
    bool ended() const;
    // Waits for the child to end, and for what it wrote to be read; nullopt
    // on timeout (the child keeps running).
    std::optional<ExitStatus> waitExit(double timeoutSeconds);
    // Everything both streams said, for failure messages.
    std::string transcript() const;
    // The last n lines of each stream, for a failure message of its own.
    std::string lastLines(size_t n) const;

private:
    Process() = default;
    void readLoop(int fd, Stream s);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_[2];
    bool ended_[2] = {false, false};
    std::thread readers_[2];
};

}  // namespace e2e
