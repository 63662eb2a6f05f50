#pragma once
// Start-up of the service: settings, log, HTTP application, serving.
#include <string>

namespace qv {

//! Runs the service from the working directory's settings file and serves on `host`:`port` until SIGINT or
//! SIGTERM. Returns the process exit status: 1 when start-up fails (the error on the standard error stream).
int run_service(const std::string& host = "0.0.0.0", int port = 5000);

} // namespace qv
