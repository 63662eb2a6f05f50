#include "common/test_support.h"

#include <dtl/dtl.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace qv::testing {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, std::string_view data) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string unified_diff(std::string_view expected, std::string_view actual) {
    auto lines = [](std::string_view s) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos <= s.size()) {
            const size_t nl = s.find('\n', pos);
            if (nl == std::string_view::npos) {
                out.emplace_back(s.substr(pos));
                break;
            }
            out.emplace_back(s.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    };
    dtl::Diff<std::string, std::vector<std::string>> d(lines(expected), lines(actual));
    d.onHuge();
    d.compose();
    d.composeUnifiedHunks();
    std::ostringstream os;
    os << "--- expected\n+++ actual\n";
    d.printUnifiedFormat(os);
    return os.str();
}

void expect_golden(const std::string& name, std::string_view actual) {
    const auto path = std::filesystem::path(QV_GOLDEN_DIR) / name;
    if (std::getenv("QV_UPDATE_GOLDEN")) {
        write_file(path, actual);
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " missing; run once with QV_UPDATE_GOLDEN=1";
    const std::string expected = read_file(path);
    EXPECT_TRUE(expected == actual) << name << " differs:\n" << unified_diff(expected, actual);
}

std::string required_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::cerr << "FATAL: " << name
                  << " is not set. This test needs the test servers: run `make test`, or "
                     "`source scripts/test-servers.sh && test_servers_start` first.\n";
        std::exit(1);
    }
    return v;
}

ChildEnvironment::ChildEnvironment(std::vector<std::string> overrides)
    : entries_(std::move(overrides)) {
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& o : entries_) replaced = replaced || o.starts_with(name);
        if (!replaced) entries_.emplace_back(entry);
    }
    for (auto& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
}

ChildEnvironment killed_child_environment(const std::filesystem::path& dir, std::vector<std::string> overrides) {
    overrides.push_back("SQLITE_TMPDIR=" + dir.string());
    return ChildEnvironment(std::move(overrides));
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

DumpDirectory::DumpDirectory()
    : previous_(std::filesystem::current_path()) {
    std::filesystem::create_directory(log());
    std::filesystem::current_path(dir_.path());
}

DumpDirectory::~DumpDirectory() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

DecimalCommaLocale::DecimalCommaLocale() {
    write_file(dir_.path() / "comma.src",
               "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
    // -c: the other categories are missing on purpose; localedef warns and writes the locale anyway.
    const std::string command = "localedef -c -i '" + (dir_.path() / "comma.src").string() + "' '" +
                                (dir_.path() / "qv_comma").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    if (!std::filesystem::exists(dir_.path() / "qv_comma" / "LC_NUMERIC"))
        throw std::runtime_error("localedef could not make the decimal-comma test locale");
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    setenv("LOCPATH", dir_.path().c_str(), 1);
    const char* set = std::setlocale(LC_NUMERIC, "qv_comma");
    unsetenv("LOCPATH");
    if (!set) throw std::runtime_error("the decimal-comma test locale cannot be set");
}

DecimalCommaLocale::~DecimalCommaLocale() {
    std::setlocale(LC_NUMERIC, previous_.c_str());
}

} // namespace qv::testing
