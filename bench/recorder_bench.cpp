// What recording costs a query: the same rows streamed into a ResultTable directly and through the recording
// proxy, which copies them to its spool file as they pass. Time per row, and the heap held once the rows
// are in: recording must add no second copy of the table, only its write buffer.
#include "qvtest/recorder.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qv {
namespace {

namespace fs = std::filesystem;

//! Answers every statement with `rows` rows of (id, label, amount) and touches nothing else.
class RowSource final : public DbConnector {
public:
    explicit RowSource(long rows)
        : rows_(rows) {}
    std::string name() const override { return "Bench"; }
    const SqlDialect& dialect() const override { throw std::logic_error("no dialect"); }
    std::vector<std::string> get_database_list() override { return {}; }
    void sql_request_into(ResultSink& sink, const std::string&, const std::string&, const std::string&,
                          const std::optional<std::string>&) override {
        sink.begin({{"id", ColumnType::Integer}, {"label", ColumnType::Text}, {"amount", ColumnType::Real}});
        std::string label;
        for (long i = 0; i < rows_; ++i) {
            label = "Customer " + std::to_string(i % 5000);
            const Cell row[] = {Cell::integer(i), Cell::text(label), Cell::real(i * 0.25)};
            if (!sink.append_row(row)) return;
        }
    }

private:
    void open_connection() override {}
    std::optional<std::string> read_cube_script(const std::string&, const std::string&) override { return {}; }
    void fetch(const std::string&, ResultSink&) override {}
    long rows_;
};

//! Bytes allocated and not freed, the chunks malloc maps of their own included.
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void run(benchmark::State& state, bool recorded) {
    const fs::path root = fs::temp_directory_path() / ("qv_recorder_bench_" + std::to_string(::getpid()));
    RecordingDirectories directories(root);
    const Value config = {{"SERVER_DB", "Bench"}};
    std::size_t held = 0;
    for (auto _ : state) {
        Recorder recorder("bench", "Bench", config, "", Value(), directories);
        std::unique_ptr<DbConnector> db = std::make_unique<RowSource>(state.range(0));
        if (recorded) db = recorder.wrap(std::move(db));
        const std::size_t before = heap_in_use();
        ResultTable table;
        db->sql_request_into(table, "SELECT id, label, amount FROM sales", "demo");
        held = heap_in_use() - before;
        benchmark::DoNotOptimize(table.row_count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["heap_held_mb"] = static_cast<double>(held) / (1 << 20);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

void BM_table_direct(benchmark::State& state) { run(state, false); }
void BM_table_recorded(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_table_direct)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_recorded)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace qv
