/*
 * Runs a child program and collects its output as lines that callers can wait for with a time
 * limit. Process::start() forks and execs, then gives the two output pipes to reader threads,
 * which append finished lines under mutex_ and signal changed_; the waits sleep on that same
 * condition variable. Lines are only appended, so an index returned by one wait stays valid as the
 * start of the next. The exit status takes another way: waitExit() reaps the child once and keeps
 * the result in status_, which the reader threads do not touch and mutex_ does not guard.
 */
#include "process.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace e2e {

namespace {
using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}
}  // namespace

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current folder: with "/bin::/usr/bin" the second candidate
        // is "./" + name.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string makePrivateDir(const std::string& prefix) {
    std::string dir = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp writes the name it chose over the X's in place, so dir holds the real path
    // afterwards.
    if (!mkdtemp(dir.data())) return "";
    chmod(dir.c_str(), 0700);
    return dir;
}

std::unique_ptr<Process> Process::start(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& set,
                                        const std::vector<std::string>& unset,
                                        std::string* error) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // A name in `set` is dropped here and appended below, so the child sees one entry for it
        // and not the inherited one as well.
        bool drop = set.count(name) > 0;
        for (const auto& u : unset) drop = drop || u == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);

    // Build the exec arrays before fork: the child only calls async-signal-safe functions.
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    // The third pipe tells the parent whether execve worked: being close-on-exec, its write end
    // vanishes on success, while on failure the child writes errno into it.
    int out[2], err[2], exec[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(exec, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0) {
        // dup2's copies do not inherit O_CLOEXEC, so descriptors 1 and 2 survive the exec while
        // the pipes' original descriptors close.
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execve(cargv[0], cargv.data(), cenv.data());
        int e = errno;
        (void)!write(exec[1], &e, sizeof e);
        _exit(127);
    }
    // The parent must drop its own write ends, or the reads below and in readLoop would never see
    // the end of the streams.
    close(out[1]);
    close(err[1]);
    close(exec[1]);
    int execErrno = 0;
    // Blocks until the child has either exec'd (0 bytes, end of file) or failed (a whole int), so
    // start() knows the outcome before it returns.
    ssize_t n = read(exec[0], &execErrno, sizeof execErrno);
    close(exec[0]);

    std::unique_ptr<Process> p(new Process());
    p->pid_ = pid;
    p->readers_[0] = std::thread(&Process::readLoop, p.get(), out[0], Stream::Out);
    p->readers_[1] = std::thread(&Process::readLoop, p.get(), err[0], Stream::Err);
    if (n == static_cast<ssize_t>(sizeof execErrno)) {
        if (error) *error = "exec " + argv[0] + ": " + std::strerror(execErrno);
        // The child has already given up with _exit(127); this reaps it, and p's destructor then
        // joins the readers.
        p->waitExit(5.0);
        return nullptr;
    }
    return p;
}

// The threads use this object's mutex and line vectors, so they are joined before those members go
// away. Once the child has been reaped, status_ is set and no signal is sent, since its pid may
// belong to another process by then.
Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        waitExit(10.0);
    }
    for (auto& t : readers_)
        if (t.joinable()) t.join();
}

// Runs on a reader thread until the stream ends. Text after the last line feed waits in `partial`
// across reads: "ab\ncd" stores "ab" at once, and "cd" only when its line feed or the end of the
// stream arrives.
void Process::readLoop(int fd, Stream s) {
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                lines_[int(s)].push_back(partial);
                partial.clear();
            } else {
                partial.push_back(buf[i]);
            }
        }
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty()) lines_[int(s)].push_back(partial);
    ended_[int(s)] = true;
    changed_.notify_all();
}

std::vector<std::string> Process::lines(Stream s) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_[int(s)];
}

// Looks at the lines already there before sleeping, and `next` keeps its place across wake-ups, so
// no line is tested twice. pred runs with mutex_ held: it must not call lines(), transcript() or
// another method that locks it.
int Process::waitForLine(Stream s, const std::function<bool(const std::string&)>& pred,
                         double timeoutSeconds, size_t from) const {
    auto deadline = Clock::now() + seconds(timeoutSeconds);
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = from;
    for (;;) {
        const auto& ls = lines_[int(s)];
        for (; next < ls.size(); ++next)
            if (pred(ls[next])) return int(next);
        if (ended_[int(s)]) return -1;
        // A line can arrive just as the time runs out, so the ones not yet tested get a last look;
        // the wait has taken the lock again by then.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            const auto& again = lines_[int(s)];
            for (; next < again.size(); ++next)
                if (pred(again[next])) return int(next);
            return -1;
        }
    }
}

int Process::waitForLine(Stream s, const std::string& exact, double timeoutSeconds,
                         size_t from) const {
    return waitForLine(s, [&](const std::string& l) { return l == exact; }, timeoutSeconds, from);
}

// The end of the stream also wakes this wait, hence the second size check: a stream that ends with
// 2 lines gives false for n = 3 without using up the timeout.
bool Process::waitForLineCount(Stream s, size_t n, double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, seconds(timeoutSeconds), [&] {
        return lines_[int(s)].size() >= n || ended_[int(s)];
    }) && lines_[int(s)].size() >= n;
}

void Process::sendSignal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// With a limit of 0 waitExit asks once and does not sleep for the child; if the child has ended,
// this call reaps it and records its status.
bool Process::running() { return !waitExit(0.0); }

bool Process::ended() const {
    if (status_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped by waitExit. With WNOHANG a child still running also
    // returns 0, but si_pid stays 0, which is why info starts zeroed. ECHILD means there is no
    // such child left to wait for.
    if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid_;
}

std::optional<ExitStatus> Process::waitExit(double timeoutSeconds) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = Clock::now() + seconds(timeoutSeconds);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            ExitStatus es;
            es.exited = WIFEXITED(st);
            // A child killed by signal 9 gives exited = false, code = -1, signal = 9; one that
            // returned 3 gives exited = true, code = 3, signal = 0.
            es.code = es.exited ? WEXITSTATUS(st) : -1;
            es.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
            status_ = es;
            // What it wrote before it ended is all read before its end is
            // reported; a process it left behind may hold the streams open,
            // so not for long.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, seconds(2.0), [&] { return ended_[0] && ended_[1]; });
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string toString(const ExitStatus& s) {
    if (s.exited) return "exit status " + std::to_string(s.code);
    const char* name = strsignal(s.signal);
    return "killed by signal " + std::to_string(s.signal) + (name ? std::string(" (") + name + ")" : "");
}

std::string Process::lastLines(size_t n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string t;
    const char* names[2] = {"stdout", "stderr"};
    for (int s = 0; s < 2; ++s) {
        const auto& ls = lines_[s];
        const size_t first = ls.size() > n ? ls.size() - n : 0;
        t += std::string("--- ") + names[s] + (first > 0 ? ", its last " + std::to_string(n) + " lines" : "") + " ---\n";
        for (size_t i = first; i < ls.size(); ++i) t += ls[i] + "\n";
    }
    return t;
}

std::string Process::transcript() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string t = "--- stdout ---\n";
    for (const auto& l : lines_[0]) t += l + "\n";
    t += "--- stderr ---\n";
    for (const auto& l : lines_[1]) t += l + "\n";
    return t;
}

}  // namespace e2e
