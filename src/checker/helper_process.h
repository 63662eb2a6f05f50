#pragma once
// A child program the server speaks to over a socket pair, with a deadline on every exchange.
#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qv {

class HelperProcess {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    //! Starts `argv` (argv[0] an absolute path; no search along PATH) with an empty environment, one end of
    //! a socket pair as its standard input and output, standard error on /dev/null, no other descriptor of
    //! ours, and in a process group of its own, so that a terminal's Ctrl-C reaches only us. Throws
    //! std::system_error when the program cannot be started.
    explicit HelperProcess(const std::vector<std::string>& argv);
    //! Kills and reaps the child.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    enum class Io {
        Done,
        TimedOut,
        Closed,  //!< the child closed its end: it exited or died
    };
    //! Sends all of `data` before `deadline`.
    Io write_all(std::string_view data, Deadline deadline);
    //! Reads exactly `size` bytes into `out` before `deadline`.
    Io read_exact(char* out, size_t size, Deadline deadline);

private:
    //! Waits until the socket is ready for `events`; false on timeout or a poll error.
    bool wait_for(short events, Deadline deadline) const;

    pid_t pid_ = -1;
    int fd_ = -1;  //!< our end of the socket pair, non-blocking
};

} // namespace qv
