/*
 * Runs a child program on one end of a Unix socket pair and exchanges bytes with it under
 * deadlines. write_all() and read_exact() try the non-blocking call first and turn to wait_for()
 * only when the socket is not ready. Neither reports how much went through before a timeout or a
 * close, so the caller cannot resume the exchange at a known point.
 */
#include "checker/helper_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace qv {

namespace {

[[noreturn]] void throw_errno(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

//! Owns a descriptor until it is handed on.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

//! posix_spawn's two attribute objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

} // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') throw std::system_error(
        std::make_error_code(std::errc::invalid_argument), "helper program needs an absolute path");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw_errno(errno, "socketpair");
    // If the constructor throws, the destructor of HelperProcess does not run, so these locals
    // must close both ends.
    Fd ours{pair[0]}, theirs{pair[1]};
    // The child's end goes to descriptors 0 and 1; keep it clear of them so that both dup2s really copy it.
    if (theirs.fd <= 2) {
        const int moved = ::fcntl(theirs.fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) throw_errno(errno, "fcntl");
        ::close(theirs.fd);
        theirs.fd = moved;
    }
    const int flags = ::fcntl(ours.fd, F_GETFL);
    // Only our end becomes non-blocking; the child's end is a separate socket and keeps ordinary
    // blocking reads and writes.
    if (flags < 0 || ::fcntl(ours.fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno(errno, "fcntl");

    SpawnSetup s;
    posix_spawn_file_actions_adddup2(&s.actions, theirs.fd, 0);
    posix_spawn_file_actions_adddup2(&s.actions, theirs.fd, 1);
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they were added. This one must follow the dup2s, because it
    // also closes the descriptor they copy from.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);   // a worker thread's blocked signals are not the child's
    posix_spawnattr_setsigdefault(&s.attr, &all); // nor the signals this process ignores
    posix_spawnattr_setpgroup(&s.attr, 0);
    // posix_spawn ignores an attribute whose flag is not set here.
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* no_environment[] = {nullptr};
    const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &s.actions, &s.attr, args.data(), no_environment);
    // posix_spawn returns the error number itself, so `rc` is reported, not errno.
    if (rc != 0) throw_errno(rc, "posix_spawn");
    // `theirs` is closed on return, which leaves that end to the child, so its exit shows as end
    // of stream.
    fd_ = ours.release();
}

HelperProcess::~HelperProcess() {
    ::close(fd_);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool HelperProcess::wait_for(short events, Deadline deadline) const {
    for (;;) {
        // Rounded up so that 0.3 ms left still waits 1 ms and does not count as a timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, events, 0};
        // The cap keeps the value within int. A slice that runs out returns 0 and loops: with 90 s
        // left, it polls for 60 s and then for 30 s.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n > 0) return true;  // ready, or hung up: the next send/recv tells which
        if (n < 0 && errno != EINTR) return false;
    }
}

HelperProcess::Io HelperProcess::write_all(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a dead child into EPIPE; SIGPIPE would by default end this
        // process. A send may take only part of the data.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(POLLOUT, deadline)) return Io::TimedOut;
        } else if (errno != EINTR) {
            return Io::Closed;  // EPIPE, ECONNRESET
        }
    }
    return Io::Done;
}

HelperProcess::Io HelperProcess::read_exact(char* out, size_t size, Deadline deadline) {
    while (size > 0) {
        const ssize_t n = ::recv(fd_, out, size, 0);
        if (n > 0) {
            out += n;
            size -= static_cast<size_t>(n);
        } else if (n == 0) {
            // `size` is above zero here, so 0 can only mean end of stream.
            return Io::Closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(POLLIN, deadline)) return Io::TimedOut;
        } else if (errno != EINTR) {
            return Io::Closed;
        }
    }
    return Io::Done;
}

} // namespace qv
