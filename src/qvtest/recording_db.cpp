#include "qvtest/recording_db.h"

#include "common/log.h"
#include "qvtest/recorder.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace qv {

namespace {

constexpr std::size_t kSpoolBuffer = 1 << 16;

std::string_view type_name(ColumnType type) {
    switch (type) {
    case ColumnType::Text: return "Text";
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Decimal: return "Decimal";
    case ColumnType::Bool: return "Bool";
    case ColumnType::Date: return "Date";
    case ColumnType::DateTime: return "DateTime";
    case ColumnType::Other: return "Other";
    }
    return "Other";
}

//! The cell as the engine delivered it, in a form JSON keeps: a real JSON has no word for is tagged.
Value cell_value(const Cell& cell) {
    if (cell.kind() == Cell::Kind::Real && !std::isfinite(cell.as_real())) {
        const double r = cell.as_real();
        return Value{{"$real", std::isnan(r) ? "nan" : r > 0 ? "inf" : "-inf"}};
    }
    return cell.to_value();
}

std::string json_line(const Value& v) {
    std::string line = v.dump(-1, ' ', false, Value::error_handler_t::replace);
    line += '\n';
    return line;
}

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

} // namespace

// --- SqlCallLog -----------------------------------------------------------------------------------------

SqlCallLog::SqlCallLog(std::filesystem::path dir)
    : dir_(std::move(dir)) {}

SqlCallLog::~SqlCallLog() {
    if (fd_ >= 0) ::close(fd_);
    if (!spool_path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(spool_path_, ignored);
    }
}

void SqlCallLog::open_spool() {
    if (fd_ >= 0) return;
    // A dot name that does not begin with "req_": the bundle numbering never counts it.
    std::string name = (dir_ / ".sql_calls_XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw errno_error("cannot create a spool file in " + dir_.string());
    fd_ = fd;
    spool_path_ = name;
}

void SqlCallLog::write(std::string_view bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= kSpoolBuffer) flush();
}

void SqlCallLog::flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                   static_cast<off_t>(flushed_ + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw errno_error("cannot write " + spool_path_.string());
        }
        done += static_cast<std::size_t>(n);
    }
    flushed_ += buffer_.size();
    buffer_.clear();
}

void SqlCallLog::rewind(Offset offset) {
    if (offset >= flushed_) {
        buffer_.resize(offset - flushed_);
        return;
    }
    buffer_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) throw errno_error("cannot truncate " + spool_path_.string());
    flushed_ = offset;
}

void SqlCallLog::fail(const std::string& why) {
    if (failure_) return;
    failure_ = why;
    logger().error("QUORVAN_RECORD capture failed: {}", log_escape(why));
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void SqlCallLog::move_to(const std::filesystem::path& path) {
    if (failure_) throw std::runtime_error("the results of the SQL calls were not kept: " + *failure_);
    if (fd_ < 0) open_spool();  // calls without result sets spool nothing but still get their file
    flush();
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw errno_error("cannot write " + spool_path_.string());
    }
    fd_ = -1;
    std::filesystem::rename(spool_path_, path);
    spool_path_.clear();
}

// --- SqlCallLog::Call: the sink between the real connector and the caller's sink ------------------------

class SqlCallLog::Call final : public ResultSink {
public:
    Call(SqlCallLog& log, ResultSink& sink, const std::string& sql_text)
        : log_(log)
        , sink_(sink)
        , table_(dynamic_cast<ResultTable*>(&sink))
        , sql_text_(sql_text) {
        guarded([&] {
            log_.open_spool();
            start_ = log_.size_written();
        });
    }
    //! A call that never reached finish() (the query failed) leaves nothing behind.
    ~Call() override {
        if (!finished_) guarded([&] { log_.rewind(start_); });
    }

    void begin(std::vector<ResultColumn> columns) override {
        Value header = {{"sql", sql_text_}, {"columns", Value::array()}};
        for (const auto& c : columns) header["columns"].push_back({{"name", c.name}, {"type", type_name(c.type)}});
        sink_.begin(std::move(columns));
        write_header(header);
    }

    bool append_row(std::span<const Cell> row) override {
        const std::size_t before = table_ ? table_->row_count() : 0;
        const bool more = sink_.append_row(row);
        // The copy holds what the caller's table holds: a row its limit turned away is not kept.
        if (table_ && table_->row_count() == before) return more;
        guarded([&] {
            Value cells = Value::array();
            for (const Cell& cell : row) cells.push_back(cell_value(cell));
            log_.write(json_line(cells));
        });
        return more;
    }

    void finish() {
        // A statement without a result set declared nothing: its call still counts, with no columns.
        if (!began_) write_header({{"sql", sql_text_}, {"columns", Value::array()}});
        log_.texts_.push_back(sql_text_);
        finished_ = true;
    }

private:
    void write_header(const Value& header) {
        // A later result replaces the earlier one, in the caller's sink and here.
        guarded([&] {
            log_.rewind(start_);
            log_.write(json_line(header));
        });
        began_ = true;
    }

    //! Runs one step of the copy; the first failure is logged and stops the copying, never the query.
    template <class Step> void guarded(Step&& step) {
        if (log_.failure_) return;
        try {
            step();
        } catch (const std::exception& e) {
            log_.fail(e.what());
        }
    }

    SqlCallLog& log_;
    ResultSink& sink_;
    ResultTable* table_;
    const std::string& sql_text_;
    Offset start_ = 0;
    bool began_ = false;
    bool finished_ = false;
};

// --- RecordingDB ---------------------------------------------------------------------------------------

RecordingDB::RecordingDB(std::unique_ptr<DbConnector> real_db, Recorder& recorder,
                         std::shared_ptr<SqlCallLog> calls)
    : real_(std::move(real_db))
    , rec_(recorder)
    , calls_(std::move(calls)) {}

template <class Capture> void RecordingDB::record(Capture&& capture) {
    try {
        capture();
    } catch (const std::exception& e) {
        logger().error("QUORVAN_RECORD capture failed: {}", log_escape(e.what()));
    }
}

std::vector<std::string> RecordingDB::get_database_list() {
    std::vector<std::string> list = real_->get_database_list();
    record([&] { rec_.put_meta("database_list", std::nullopt, Value(list)); });
    return list;
}

std::vector<std::string> RecordingDB::get_tables_list(const std::string& database) {
    std::vector<std::string> list = real_->get_tables_list(database);
    record([&] { rec_.put_meta("tables_lists", database, Value(list)); });
    return list;
}

Value RecordingDB::get_cube_definition(const std::string& database, const std::string& table_name,
                                       const std::string& user_name, const Value& user_groups) {
    Value definition = real_->get_cube_definition(database, table_name, user_name, user_groups);
    record([&] { rec_.put_meta("cube_definitions", Recorder::pair_key(database, table_name), definition); });
    return definition;
}

Value RecordingDB::get_field_list(const std::string& database, const std::string& table_name,
                                  const std::string& user_name, const Value& user_groups) {
    Value fields = real_->get_field_list(database, table_name, user_name, user_groups);
    record([&] { rec_.put_meta("field_lists", Recorder::pair_key(database, table_name), fields); });
    return fields;
}

void RecordingDB::sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                                   const std::string& user_name, const std::optional<std::string>& query_id) {
    SqlCallLog::Call call(*calls_, sink, sql_text);
    real_->sql_request_into(call, sql_text, database, user_name, query_id);
    call.finish();
}

void RecordingDB::open_connection() { throw std::logic_error("the recording proxy opens no connection"); }

std::optional<std::string> RecordingDB::read_cube_script(const std::string&, const std::string&) {
    throw std::logic_error("the recording proxy reads cube scripts through its real connector");
}

void RecordingDB::fetch(const std::string&, ResultSink&) {
    throw std::logic_error("the recording proxy runs statements through its real connector");
}

} // namespace qv
