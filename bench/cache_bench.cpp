// The session store with a large reply: a 50 MB reply text stored under a new key of a record and read
// back, as the reply cache does, against the file system's own write and read of the same bytes in the same
// run; and a small entry read, as every request makes several.
#include "cache/cache.h"
#include "common/large_buffer.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using qv::SqliteCacheBase;
using qv::Value;

constexpr size_t kReplyBytes = size_t{50} << 20;

//! A temporary directory, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "qv-cache-bench-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        path_ = templ;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

//! An MDDataSet-like text: XML with quotes, ampersands and line breaks, which a JSON encoding would escape.
const std::string& reply_text() {
    static const std::string text = [] {
        const std::string row = "<Cell CellOrdinal=\"12\"><Value xsi:type=\"xsd:double\">1234.5</Value>"
                                "<FmtValue>1 234,5 &amp; \"x\"</FmtValue></Cell>\n";
        std::string out;
        qv::reserve_large(out, kReplyBytes);
        while (out.size() + row.size() <= kReplyBytes)
            out += row;
        out.append(kReplyBytes - out.size(), ' ');
        return out;
    }();
    return text;
}

// Store under a new key and read back; the previous key is dropped outside the timing. The counters split
// the time between the two.
void BM_store_and_read_reply(benchmark::State& state) {
    TempDir dir;
    SqliteCacheBase store(dir.path() / "cache.db");
    const Value reply = reply_text();
    int n = 0;
    double store_ms = 0, read_ms = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const std::string key = "reply:" + std::to_string(n++);
        const auto start = Clock::now();
        store.set_base("session", key, reply);
        const auto stored = Clock::now();
        const Value back = store.get_base("session", key);
        const auto read = Clock::now();
        store_ms += std::chrono::duration<double, std::milli>(stored - start).count();
        read_ms += std::chrono::duration<double, std::milli>(read - stored).count();
        if (back.get_ref<const std::string&>().size() != kReplyBytes) state.SkipWithError("read back short");
        state.PauseTiming();
        store.init_base("session");
        state.ResumeTiming();
    }
    state.counters["store_ms"] = store_ms / static_cast<double>(state.iterations());
    state.counters["read_ms"] = read_ms / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReplyBytes));
}

// The floor: the same bytes written to a new file and read back into a buffer of their own.
void BM_file_write_and_read(benchmark::State& state) {
    TempDir dir;
    const std::string& reply = reply_text();
    int n = 0;
    for (auto _ : state) {
        const auto path = dir.path() / std::to_string(n++);
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd < 0 || ::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            state.SkipWithError("write failed");
        ::close(fd);
        std::string back = qv::large_text(reply.size());
        fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0 || ::read(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size()))
            state.SkipWithError("read failed");
        ::close(fd);
        benchmark::DoNotOptimize(back);
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReplyBytes));
}

void BM_read_small_entry(benchmark::State& state) {
    TempDir dir;
    SqliteCacheBase store(dir.path() / "cache.db");
    store.set_base("alice", "credentials_db", true);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get_base("alice", "credentials_db"));
}

BENCHMARK(BM_store_and_read_reply)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_file_write_and_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_read_small_entry)->Unit(benchmark::kMicrosecond);

} // namespace
