#pragma once
// The recording proxy: a connector that stands in for the request's real one, forwards every operation to
// it and keeps what the engine answered. Catalog answers (catalog and cube lists, field lists, cube
// definitions) go at once into the recording's metadata file through the Recorder; SQL calls are kept per
// request in an SqlCallLog until the Recorder writes the request's bundle.
//
// Recording never changes an answer: the real connector's results and failures reach the caller as they
// are, and a failure to record (a full disk, a removed directory) is logged and leaves the request alone.
#include "connectors/connector.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class Recorder;

//! The SQL calls of one request that returned a result, in call order. Their texts stay in memory; their
//! results are spooled, row by row as the engine delivers them, to a file in the recording directory, so a
//! result is never held twice in memory. The spool becomes the bundle's "calls.pkl": one JSON line per call
//! ({"sql": text, "columns": [{"name": ..., "type": ...}, ...]}) followed by one JSON array per row, each
//! cell as the engine delivered it (reals JSON cannot spell as {"$real": "nan" | "inf" | "-inf"}).
class SqlCallLog {
public:
    //! Spools into `dir` (the recording directory); the spool file is made by the first call.
    explicit SqlCallLog(std::filesystem::path dir);
    ~SqlCallLog();
    SqlCallLog(const SqlCallLog&) = delete;
    SqlCallLog& operator=(const SqlCallLog&) = delete;

    //! The SQL texts of the calls that returned, as the caller passed them.
    const std::vector<std::string>& sql_texts() const { return texts_; }
    std::size_t size() const { return texts_.size(); }
    //! Why the results could not be kept, once something failed; later calls then keep their texts only.
    const std::optional<std::string>& failure() const { return failure_; }
    //! Moves the spooled calls to the file `path`. Throws when spooling failed or the move fails.
    void move_to(const std::filesystem::path& path);

    //! One call in progress; it counts only once finish() is reached (a call that throws is forgotten).
    class Call;

private:
    friend class Call;
    using Offset = unsigned long long;

    void open_spool();
    void write(std::string_view bytes);
    void flush();
    void rewind(Offset offset);
    void fail(const std::string& why);
    Offset size_written() const { return flushed_ + buffer_.size(); }

    std::filesystem::path dir_;
    std::filesystem::path spool_path_;
    int fd_ = -1;
    Offset flushed_ = 0;
    std::string buffer_;
    std::vector<std::string> texts_;
    std::optional<std::string> failure_;
};

//! The connector of a recorded request. The proxy owns the real connector and hands every operation to it;
//! it records the four catalog operations and the SQL calls, and forwards all else unrecorded.
class RecordingDB final : public DbConnector {
public:
    RecordingDB(std::unique_ptr<DbConnector> real_db, Recorder& recorder, std::shared_ptr<SqlCallLog> calls);

    std::string name() const override { return real_->name(); }
    const SqlDialect& dialect() const override { return real_->dialect(); }

    std::vector<std::string> get_database_list() override;
    std::vector<std::string> get_tables_list(const std::string& database) override;
    Value get_cube_definition(const std::string& database, const std::string& table_name,
                              const std::string& user_name, const Value& user_groups) override;
    //! Records the field list alone: the definition the real connector loads for it does not pass here.
    Value get_field_list(const std::string& database, const std::string& table_name, const std::string& user_name,
                         const Value& user_groups) override;
    std::string cube_script(const std::string& database, const std::string& table_name) override {
        return real_->cube_script(database, table_name);
    }
    //! Runs the call on the real connector into `sink` and copies the rows that `sink` keeps as they pass.
    void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                          const std::string& user_name = "",
                          const std::optional<std::string>& query_id = std::nullopt) override;

    bool supports_cancel() const override { return real_->supports_cancel(); }
    bool cancel_request(const std::optional<std::string>& query_id) override {
        return real_->cancel_request(query_id);
    }

    const SqlCallLog& sql_calls() const { return *calls_; }
    DbConnector& real() { return *real_; }

private:
    // Every public operation goes to the real connector, so the engine-side hooks are never reached here.
    void open_connection() override;
    std::optional<std::string> read_cube_script(const std::string&, const std::string&) override;
    void fetch(const std::string&, ResultSink&) override;

    //! Records one catalog answer; a failure to record is logged, never thrown.
    template <class Capture> void record(Capture&& capture);

    std::unique_ptr<DbConnector> real_;
    Recorder& rec_;
    std::shared_ptr<SqlCallLog> calls_;
};

} // namespace qv
