#pragma once
// Helpers shared by the test binaries.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);
//! Unified diff of two texts, for failure messages.
std::string unified_diff(std::string_view expected, std::string_view actual);
//! Compares `actual` with tests/golden/<name> byte for byte; QV_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, std::string_view actual);

//! The value of an environment variable that `make test` exports for the test servers
//! (QV_TEST_PG_DSN, ...). A missing one stops the binary loudly: a test never passes by skipping.
std::string required_env(const char* name);

//! This process's environment for a child started with posix_spawn, with `overrides` ("NAME=value") in place
//! of any earlier value of those names.
class ChildEnvironment {
public:
    explicit ChildEnvironment(std::vector<std::string> overrides);
    ChildEnvironment(const ChildEnvironment&) = delete;  // the pointers point into the entries
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

//! The environment (with `overrides`) of a child that a test kills with SIGKILL: SQLite makes its temporary
//! files (statement journals, sorts) in the test's `dir` rather than in /var/tmp, where a file opened just
//! before the kill, and not yet unlinked, would outlive the test.
ChildEnvironment killed_child_environment(const std::filesystem::path& dir, std::vector<std::string> overrides = {});

//! A fresh empty directory under the system temp dir, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

//! While it lives, the working directory is a fresh temporary directory holding an empty log/, where dump
//! files go (the server makes log/ at start-up); the previous working directory comes back afterwards.
class DumpDirectory {
public:
    DumpDirectory();
    ~DumpDirectory();
    DumpDirectory(const DumpDirectory&) = delete;
    DumpDirectory& operator=(const DumpDirectory&) = delete;
    std::filesystem::path log() const { return dir_.path() / "log"; }

private:
    TempDir dir_;
    std::filesystem::path previous_;
};

//! While it lives, the process's LC_NUMERIC is a locale whose decimal point is a comma (and whose thousands
//! separator is a point), compiled with localedef into a temporary directory, so no installed locale is
//! needed. Throws when the locale cannot be made or set: a test never passes by skipping.
class DecimalCommaLocale {
public:
    DecimalCommaLocale();
    ~DecimalCommaLocale();
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

private:
    TempDir dir_;
    std::string previous_;
};

} // namespace qv::testing
