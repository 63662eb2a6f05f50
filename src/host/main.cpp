/*
 * Starts the service step by step and blocks until it is told to stop. Settings and the log
 * directory come first, because the logger needs both; the HTTP server is built after that. A
 * waiting thread turns a termination signal into a stop of the server, which makes the listening
 * call return. A failed step prints to the standard error stream and gives status 1.
 */
#include "host/main.h"

#include "common/log.h"
#include "common/value.h"
#include "host/config.h"
#include "host/logging.h"
#include "host/server.h"
#include "host/settings.h"
#include "xmla/olap.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

namespace qv {

namespace {

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// SIGINT and SIGTERM end the listening loop; the process then ends normally. The signals are blocked in
// every thread and taken by one waiting thread, so nothing runs inside a signal handler.
class StopOnSignal {
public:
    explicit StopOnSignal(HostServer& server) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // The destructor wakes the waiter with SIGUSR1, whose default action would end the process
        // if it were not blocked.
        sigaddset(&set_, SIGUSR1);
        // Threads inherit this mask from their creator, so it has to be set before the waiter and
        // any later thread is started.
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        waiter_ = std::thread([this, &server] {
            int sig = 0;
            sigwait(&set_, &sig);
            if (sig != SIGUSR1) server.stop();
        });
    }
    ~StopOnSignal() {
        // Needed when the service ends without a signal, as after a failed bind: the waiter would
        // sit in sigwait and the join would never return.
        pthread_kill(waiter_.native_handle(), SIGUSR1);
        waiter_.join();
    }

private:
    sigset_t set_{};
    std::thread waiter_;
};

} // namespace

int run_service(const std::string& host, int port) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed console pipe must not end the service
    Value settings;
    try {
        settings = read_settings(settings_path());
    } catch (const std::exception& e) {
        std::cerr << "Start-up failed: " << e.what() << std::endl;
        return 1;
    }
    const std::filesystem::path log_dir = "log";
    try {
        std::filesystem::create_directories(log_dir);
        if (!std::filesystem::is_directory(log_dir)) throw std::runtime_error("log is not a directory");
    } catch (const std::exception& e) {
        std::cerr << "Start-up failed: cannot create the log directory: " << e.what() << std::endl;
        return 1;
    }
    // read_settings accepts any JSON value, so a list or a number gets this far.
    if (!settings.is_object()) {
        std::cerr << "Start-up failed: the settings file does not hold a JSON object" << std::endl;
        return 1;
    }

    LogSetup setup;
    setup.file = log_file_for_today(log_dir);
    setup.level = truthy(get_or_none(settings, "WRITE_LOG")) ? spdlog::level::debug : spdlog::level::info;
    // No standard output: the console copy goes to the standard error stream, or nowhere.
    setup.console = fd_open(STDOUT_FILENO) ? stdout : fd_open(STDERR_FILENO) ? stderr : nullptr;
    setup.console_colors = setup.console == stdout && ::isatty(STDOUT_FILENO) == 1;
    try {
        set_logger(make_app_logger(setup));
    } catch (const std::exception& e) {
        std::cerr << "Start-up failed: cannot open the log file: " << e.what() << std::endl;
        return 1;
    }

    HostServer server(settings, [](const std::string& session_id, const Value& app_config,
                                   std::string_view body) { return olap_request(session_id, app_config, body); });
    // Missing keys are only logged; start-up goes on without them.
    for (const auto& key : missing_required_keys(settings)) logger().error("Missing required settings key: {}", key);
    logger().info("{} v{}", APP_NAME, VERSION);

    // Declared after the server so that it is destroyed first: the waiter, which holds a reference
    // to the server, is joined while the server still exists.
    StopOnSignal stop_on_signal(server);
    try {
        server.bind(host, port);
    } catch (const std::exception& e) {
        std::cerr << "Start-up failed: " << e.what() << std::endl;
        return 1;
    }
    if (!server.listen()) {
        std::cerr << "Start-up failed: the HTTP server stopped with an error" << std::endl;
        return 1;
    }
    return 0;
}

} // namespace qv
