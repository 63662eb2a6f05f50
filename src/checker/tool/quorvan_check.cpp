// quorvan-check: checks cube script files before they are stored, or lists the checker's rules.
//   quorvan-check FILE...   prints the report of each file; exit 0 when no file has issues, 1 otherwise
//   quorvan-check --list    prints the registered rules
// A file that cannot be read is reported on stderr and makes the exit status 2.
#include "checker/report.h"
#include "common/log.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage(std::ostream& out, int status) {
    out << "usage: quorvan-check FILE...\n"
           "       quorvan-check --list\n"
           "Checks cube script files with every checker rule and prints a report per file.\n";
    return status;
}

} // namespace

int main(int argc, char** argv) {
    qv::logger().set_level(spdlog::level::warn);  // the report is the output; only trouble goes to stderr
    std::vector<std::string> files;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--list") list = true;
        else if (arg == "-h" || arg == "--help") return usage(std::cout, 0);
        else if (arg == "--") {
            for (++i; i < argc; ++i) files.emplace_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::cerr << "quorvan-check: unknown option " << arg << "\n";
            return usage(std::cerr, 2);
        } else {
            files.push_back(arg);
        }
    }
    if (list) {
        qv::list_checks();
        if (files.empty()) return 0;
    }
    if (files.empty()) return usage(std::cerr, 2);

    int status = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        try {
            const auto issues = qv::check_file(files[k]);
            if (files.size() > 1) std::cout << (k ? "\n" : "") << "== " << files[k] << "\n";
            std::cout << qv::report(issues) << "\n";
            if (!issues.empty() && status == 0) status = 1;
        } catch (const std::exception& e) {
            std::cerr << "quorvan-check: " << e.what() << "\n";
            status = 2;
        }
    }
    return status;
}
