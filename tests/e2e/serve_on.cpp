// The service as the quorvan binary runs it (settings from the working directory's setting/settings.json,
// the session store in QV_PROGRAM_DIR, the log in log/), on 127.0.0.1 and the port given: the binary itself
// always takes 0.0.0.0:5000, which parallel tests cannot share.
#include "host/main.h"

#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    return qv::run_service("127.0.0.1", std::stoi(argv[1]));
}
