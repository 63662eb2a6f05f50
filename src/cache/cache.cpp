#include "cache/cache.h"

#include "common/c_handles.h"
#include "common/clock.h"
#include "common/large_buffer.h"
#include "common/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qv {

using SqliteDb = CHandle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = CHandle<sqlite3_stmt, sqlite3_finalize>;
using SqliteBlob = CHandle<sqlite3_blob, sqlite3_blob_close>;

namespace {

constexpr const char* kUserKey = "user_name";
constexpr const char* kLoginKindKey = "login_kind";

// How the `value` column holds a value, told apart by SQLite's storage class:
//   BLOB     a text, as its own bytes;
//   INTEGER  a large text, kept as its own bytes in the row of `cache_text` with that id;
//   TEXT     any other value, as its JSON text (encode_value).
// A large text lives in a table of its own, in its last column, so it is written with a zero-filled value
// of the right size and then filled in place, and read straight into the caller's buffer: SQLite never
// builds a record buffer of the whole text (the `value` column is not the last of `cache`). Triggers drop a
// large text with the entry that refers to it.
// The file's user_version names the encoding: 0 was every value as its JSON text.
constexpr int kEncodingVersion = 1;
constexpr size_t kLargeTextBytes = size_t{1} << 20;

// Pages of 64 KiB for a new file: a large text spans a few hundred pages rather than thousands. Existing
// files keep the page size they were made with.
constexpr const char* kPageSize = "PRAGMA page_size=65536";
// Each connection keeps up to 64 MiB of pages, so a large text is written in one pass, without spilling
// half-written pages to the log, and its page buffers serve the next one.
constexpr const char* kCacheSize = "PRAGMA cache_size=-65536";
// The log is copied back into the database from this many pages on, by the store's checkpoint thread.
constexpr int kCheckpointPages = 256;
// A log that readers kept from starting afresh until it reached this many pages is emptied at once.
constexpr int kTruncatePages = 4 * kCheckpointPages;
// After this long without a write the log is emptied, so an idle server keeps no log beside its file.
constexpr auto kIdleTime = std::chrono::seconds(2);
// When a writer starts the log afresh, it cuts the file down to 16 MiB (the checkpoint threshold at 64 KiB
// pages), so one burst of writes does not leave a large file behind for good.
constexpr const char* kJournalSizeLimit = "PRAGMA journal_size_limit=16777216";

// How many answers of the SQL parser the file keeps (each a hash and a short text).
constexpr int kMaxSqlParses = 20000;

struct SqliteError : std::runtime_error {
    using runtime_error::runtime_error;
};

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw SqliteError(fmt::format("session cache: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

std::atomic<uint64_t> next_store_id{1};

// The store holds session ids, which admit whoever names them: the file is created for the service user
// alone, and a file or journal that an older version left readable by others is closed to them. SQLite
// gives the journal files it creates the mode of the database file. A file of another owner is left as
// it is; opening it then fails or succeeds as SQLite decides.
void keep_to_owner(const std::filesystem::path& db_path) {
    const int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string path = db_path.string() + suffix;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            ::chmod(path.c_str(), st.st_mode & S_IRWXU);
    }
}

} // namespace

// Checkpoints run on a thread of their own, so no request waits while the log is copied back into the
// database (with SQLite's automatic checkpoint, the commit that crosses the limit pays for the whole copy).
// Each connection's commit hook wakes the thread once the log has grown past kCheckpointPages; the thread
// copies it back without blocking anyone, and empties the file outright when the copy left it past
// kTruncatePages (readers held it) or when the store has been idle for kIdleTime after a write.
class SqliteCacheBase::Checkpointer {
public:
    explicit Checkpointer(std::filesystem::path db_path)
        : db_path_(std::move(db_path)) {}
    ~Checkpointer() { stop(true); }

    //! Waits for the thread to end. A later commit starts it again, unless `for_good`.
    void stop(bool for_good) {
        std::thread running;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            if (for_good) closed_ = true;
            running = std::move(thread_);
        }
        cv_.notify_one();
        if (running.joinable()) running.join();
        std::lock_guard lock(mu_);
        stopping_ = false;
        pending_ = false;
    }

    //! SQLite's commit hook: `pages` is the size of the log after the commit.
    static int on_commit(void* self, sqlite3*, const char*, int pages) {
        auto* c = static_cast<Checkpointer*>(self);
        c->last_commit_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        const bool first_write = !c->written_.exchange(true, std::memory_order_relaxed);
        if (pages >= kCheckpointPages || first_write) c->wake(pages >= kCheckpointPages);
        return SQLITE_OK;
    }

    //! Copies the whole log into the database and empties the file, waiting for readers that still use it
    //! up to `db`'s busy timeout (writers wait meanwhile). `db` must have read the database once: a
    //! connection that has not does not know the file is in log mode, and checkpoints nothing.
    static bool truncate_log(sqlite3* db) {
        return sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
    }

    //! A connection of our own for checkpoints, ready for them (see truncate_log); empty when the file
    //! cannot be opened or read.
    static SqliteDb open_for_checkpoints(const std::filesystem::path& path, int busy_timeout_ms) {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        SqliteDb db(raw);
        if (rc != SQLITE_OK) return {};
        sqlite3_busy_timeout(raw, busy_timeout_ms);
        if (sqlite3_exec(raw, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK)
            return {};
        return db;
    }

private:
    using Clock = std::chrono::steady_clock;

    //! Starts the thread when it is not running; with `checkpoint`, asks it for a checkpoint.
    void wake(bool checkpoint) {
        std::lock_guard lock(mu_);
        if (stopping_ || closed_) return;
        if (checkpoint) pending_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_one();
    }

    bool idle_long_enough() const {
        const Clock::time_point last{Clock::duration(last_commit_.load(std::memory_order_relaxed))};
        return Clock::now() - last >= kIdleTime;
    }

    void run() {
        const SqliteDb db = open_for_checkpoints(db_path_, 1000);
        if (!db) return; // the stores' writes go on; only the log grows
        std::unique_lock lock(mu_);
        while (!stopping_) {
            const auto woken = [this] { return pending_ || stopping_; };
            if (written_.load(std::memory_order_relaxed))
                cv_.wait_for(lock, kIdleTime, woken);
            else
                cv_.wait(lock, [&] { return woken() || written_.load(std::memory_order_relaxed); });
            if (stopping_) return;
            const bool asked = std::exchange(pending_, false);
            const bool idle = !asked && written_.load(std::memory_order_relaxed) && idle_long_enough();
            if (!asked && !idle) continue;
            lock.unlock();
            if (asked) {
                // Passive: copies what no reader still needs and never blocks a reader or a writer. A busy
                // result (another process checkpointing) is retried at the next request.
                int log = 0, copied = 0;
                sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
                // Readers kept the writers from starting the log afresh for too long: wait for them, holding
                // off writers meanwhile, and empty it.
                if (log >= kTruncatePages) truncate_log(db.get());
            } else {
                written_.store(false, std::memory_order_relaxed);
                // A write that came in meanwhile, or readers still busy: the next idle period tries again.
                if (!truncate_log(db.get()) || !idle_long_enough()) written_.store(true, std::memory_order_relaxed);
            }
            lock.lock();
        }
    }

    std::filesystem::path db_path_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    std::thread thread_;
    std::atomic<bool> written_{false};             //!< a commit since the log was last emptied
    std::atomic<Clock::rep> last_commit_{0};       //!< steady-clock time of the last commit
};

// One connection of one thread to one store, with its statements prepared once.
struct SqliteCacheBase::Connection {
    SqliteDb db;
    // Kept alive by the connection: its commit hook points at it, and a thread may keep its connection
    // after the store is gone.
    std::shared_ptr<Checkpointer> checkpointer;
    // Keyed by the SQL text, which is always a literal of this file.
    std::unordered_map<std::string_view, SqliteStmt> statements;

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string msg = err ? err : sqlite3_errmsg(db.get());
            sqlite3_free(err);
            throw SqliteError(fmt::format("session cache: {}: {}", sql, msg));
        }
    }

    // The prepared statement for `sql`; reset and unbound again when the returned guard goes, so no
    // statement keeps a read transaction open or points at a caller's bytes.
    class Use {
    public:
        explicit Use(sqlite3_stmt* s)
            : s_(s) {}
        ~Use() {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        sqlite3_stmt* get() const { return s_; }

    private:
        sqlite3_stmt* s_;
    };

    Use statement(std::string_view sql) {
        auto it = statements.find(sql);
        if (it == statements.end()) {
            sqlite3_stmt* raw = nullptr;
            const int rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
            SqliteStmt stmt(raw);
            if (rc != SQLITE_OK) fail(db.get(), sql);
            it = statements.emplace(sql, std::move(stmt)).first;
        }
        return Use(it->second.get());
    }
};

namespace {

using Connection = SqliteCacheBase::Connection;

// An explicit write transaction when `active`, rolled back unless committed.
class WriteTransaction {
public:
    WriteTransaction(Connection& c, bool active)
        : c_(c)
        , active_(active) {
        if (active_) c_.exec("BEGIN IMMEDIATE");
    }
    ~WriteTransaction() {
        if (active_) sqlite3_exec(c_.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void commit() {
        if (!active_) return;
        c_.exec("COMMIT");
        active_ = false;
    }

private:
    Connection& c_;
    bool active_;
};

// A value as the `value` column holds it (see the encoding above).
class StoredValue {
public:
    explicit StoredValue(const Value& v)
        : text_(v.is_string() ? &v.get_ref<const std::string&>() : nullptr)
        , json_(text_ ? std::string() : encode_value(v)) {}

    //! A large text: write_large_text() must run, inside the caller's transaction, before bind().
    bool large() const { return text_ && text_->size() >= kLargeTextBytes; }

    //! Puts a large text into `cache_text`, written in place, and keeps its id for bind().
    void write_large_text(Connection& c) {
        if (!large()) return;
        const auto st = c.statement("INSERT INTO cache_text(bytes) VALUES (?)");
        sqlite3_bind_zeroblob64(st.get(), 1, text_->size());
        if (sqlite3_step(st.get()) != SQLITE_DONE) fail(c.db.get(), "INSERT INTO cache_text");
        text_id_ = sqlite3_last_insert_rowid(c.db.get());
        sqlite3_blob* raw = nullptr;
        const int rc = sqlite3_blob_open(c.db.get(), "main", "cache_text", "bytes", text_id_, 1, &raw);
        SqliteBlob blob(raw);
        if (rc != SQLITE_OK) fail(c.db.get(), "open a large text for writing");
        if (sqlite3_blob_write(raw, text_->data(), static_cast<int>(text_->size()), 0) != SQLITE_OK)
            fail(c.db.get(), "write a large text");
    }

    // The bytes are bound without a copy: the statement is reset before this object goes.
    void bind(sqlite3_stmt* s, int i) const {
        if (large())
            sqlite3_bind_int64(s, i, text_id_);
        else if (text_)
            sqlite3_bind_blob64(s, i, text_->data(), text_->size(), SQLITE_STATIC);
        else
            sqlite3_bind_text64(s, i, json_.data(), json_.size(), SQLITE_STATIC, SQLITE_UTF8);
    }

private:
    const std::string* text_;
    std::string json_;
    sqlite3_int64 text_id_ = 0;
};

// The large text with id `id`, read straight into a buffer of its own. Called while the statement that
// found the id is still active, so both reads see the same state of the file.
Value read_large_text(sqlite3* db, sqlite3_int64 id) {
    sqlite3_blob* raw = nullptr;
    const int rc = sqlite3_blob_open(db, "main", "cache_text", "bytes", id, 0, &raw);
    SqliteBlob blob(raw);
    if (rc != SQLITE_OK) fail(db, "open a large text for reading");
    const int size = sqlite3_blob_bytes(raw);
    std::string bytes = large_text(static_cast<size_t>(size));
    if (sqlite3_blob_read(raw, bytes.data(), size, 0) != SQLITE_OK) fail(db, "read a large text");
    return Value(std::move(bytes));
}

// The value in column `col` of the current row of `s`; none for NULL.
Value column_value(sqlite3* db, sqlite3_stmt* s, int col) {
    const int type = sqlite3_column_type(s, col);
    if (type == SQLITE_NULL) return Value();
    if (type == SQLITE_INTEGER) return read_large_text(db, sqlite3_column_int64(s, col));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s, col));
    const std::string_view bytes(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
    if (type == SQLITE_BLOB) return Value(std::string(bytes));
    return decode_value(bytes);
}

std::string column_text(sqlite3_stmt* s, int col) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return data ? std::string(data, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// Binds the parameters in order: text, none (NULL), stored value, real, integer.
void bind(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}
void bind(sqlite3_stmt* s, int i, const std::optional<std::string>& text) {
    if (text)
        bind(s, i, *text);
    else
        sqlite3_bind_null(s, i);
}
void bind(sqlite3_stmt* s, int i, const StoredValue& v) {
    v.bind(s, i);
}
void bind(sqlite3_stmt* s, int i, double d) {
    sqlite3_bind_double(s, i, d);
}
void bind(sqlite3_stmt* s, int i, int n) {
    sqlite3_bind_int(s, i, n);
}

template <class... Args> void bind_all([[maybe_unused]] sqlite3_stmt* s, const Args&... args) {
    [[maybe_unused]] int i = 0;
    (bind(s, ++i, args), ...);
}

// Runs a statement whose rows, if any, are not read.
template <class... Args> void run_stmt(Connection& c, std::string_view sql, const Args&... args) {
    const auto st = c.statement(sql);
    bind_all(st.get(), args...);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(c.db.get(), sql);
}

// Runs a statement that yields at most one row and returns its first column as a stored value; none when
// there is no row.
template <class... Args> Value query_value(Connection& c, std::string_view sql, const Args&... args) {
    const auto st = c.statement(sql);
    bind_all(st.get(), args...);
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return Value();
    if (rc != SQLITE_ROW) fail(c.db.get(), sql);
    return column_value(c.db.get(), st.get(), 0);
}

// Each thread keeps one connection per store (by store id) for the life of the thread.
std::unordered_map<uint64_t, std::unique_ptr<Connection>>& thread_connections() {
    thread_local std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    return connections;
}

// The user column's value for a user_name entry: its text, NULL for none or any other kind.
std::optional<std::string> user_column(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::nullopt;
    return v.dump();
}

} // namespace

SqliteCacheBase::SqliteCacheBase(std::filesystem::path db_path, int busy_timeout_ms)
    : db_path_(std::move(db_path))
    , busy_timeout_ms_(busy_timeout_ms)
    , id_(next_store_id++)
    , checkpointer_(std::make_shared<Checkpointer>(db_path_)) {
    keep_to_owner(db_path_);
    set_up();
}

SqliteCacheBase::~SqliteCacheBase() {
    checkpointer_->stop(true);
}

void SqliteCacheBase::close() {
    checkpointer_->stop(false);
    thread_connections().erase(id_);
    // The last connection to close copies the log back and removes the -wal and -shm files; this one
    // empties the log first, so even with another process's connection still open the log keeps nothing.
    if (const SqliteDb db = Checkpointer::open_for_checkpoints(db_path_, busy_timeout_ms_))
        Checkpointer::truncate_log(db.get());
}

SqliteCacheBase::Connection& SqliteCacheBase::conn() {
    auto& connections = thread_connections();
    if (auto it = connections.find(id_); it != connections.end()) return *it->second;

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path_.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto c = std::make_unique<Connection>();
    c->db.reset(raw); // owned even when the open failed
    if (rc != SQLITE_OK) fail(raw, "cannot open " + db_path_.string());
    sqlite3_busy_timeout(raw, busy_timeout_ms_);
    c->exec(kPageSize);
    c->exec("PRAGMA journal_mode=WAL");
    c->exec("PRAGMA synchronous=NORMAL");
    c->exec(fmt::format("PRAGMA busy_timeout={}", busy_timeout_ms_).c_str());
    c->exec(kCacheSize);
    c->exec(kJournalSizeLimit);
    c->checkpointer = checkpointer_;
    sqlite3_wal_hook(raw, &Checkpointer::on_commit,
                     c->checkpointer.get()); // replaces the automatic checkpoint
    return *connections.emplace(id_, std::move(c)).first->second;
}

void SqliteCacheBase::set_up() {
    static std::mutex lock; // guards the table set-up only
    std::lock_guard guard(lock);
    Connection& c = conn();
    c.exec("CREATE TABLE IF NOT EXISTS cache ( session TEXT NOT NULL, key     TEXT NOT NULL, value   BLOB, "
           "updated REAL NOT NULL, user    TEXT, PRIMARY KEY (session, key))");
    bool has_user = false;
    {
        const auto st = c.statement("PRAGMA table_info(cache)");
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
            if (column_text(st.get(), 1) == "user") has_user = true;
        if (rc != SQLITE_DONE) fail(c.db.get(), "PRAGMA table_info(cache)");
    }
    if (!has_user) c.exec("ALTER TABLE cache ADD COLUMN user TEXT");
    c.exec("CREATE INDEX IF NOT EXISTS idx_cache_user ON cache(user)");
    c.exec("CREATE TABLE IF NOT EXISTS xmla_session (session TEXT PRIMARY KEY)");
    c.exec("CREATE TABLE IF NOT EXISTS cache_text (id INTEGER PRIMARY KEY, bytes BLOB NOT NULL)");
    c.exec("CREATE TRIGGER IF NOT EXISTS cache_text_dropped AFTER DELETE ON cache WHEN typeof(old.value) = "
           "'integer' BEGIN DELETE FROM cache_text WHERE id = old.value; END");
    c.exec("CREATE TRIGGER IF NOT EXISTS cache_text_replaced AFTER UPDATE OF value ON cache WHEN "
           "typeof(old.value) = 'integer' AND new.value IS NOT old.value BEGIN DELETE FROM cache_text WHERE "
           "id = "
           "old.value; END");
    c.exec("CREATE TABLE IF NOT EXISTS sql_parse (key TEXT PRIMARY KEY, parsed INTEGER NOT NULL, error TEXT NOT "
           "NULL)");
    migrate_encoding(c);
}

void SqliteCacheBase::migrate_encoding(Connection& c) {
    // Another process may migrate at the same time: check and convert under the write lock.
    WriteTransaction transaction(c, true);
    int version = 0;
    {
        const auto st = c.statement("PRAGMA user_version");
        if (sqlite3_step(st.get()) != SQLITE_ROW) fail(c.db.get(), "PRAGMA user_version");
        version = sqlite3_column_int(st.get(), 0);
    }
    if (version < kEncodingVersion) {
        // Values of the first encoding were all JSON texts, whatever their storage class.
        c.exec("UPDATE cache SET value = CAST(value AS TEXT) WHERE typeof(value) = 'blob'");
        c.exec(fmt::format("PRAGMA user_version = {}", kEncodingVersion).c_str());
    }
    transaction.commit();
}

void SqliteCacheBase::init_base(const std::string& session, const Value& value) {
    Connection& c = conn();
    WriteTransaction transaction(c, true);
    run_stmt(c, "DELETE FROM cache WHERE session = ?", session);
    if (value.is_object() && !value.empty()) {
        const double updated = unix_seconds_now();
        const auto user = user_column(get_or_none(value, kUserKey));
        for (auto it = value.begin(); it != value.end(); ++it) {
            StoredValue stored(it.value());
            stored.write_large_text(c);
            run_stmt(c, "INSERT INTO cache(session, key, value, updated, user) VALUES (?, ?, ?, ?, ?)",
                     session, it.key(), stored, updated, user);
        }
    }
    transaction.commit();
}

void SqliteCacheBase::set_base(const std::string& session, const std::string& key, const Value& value) {
    Connection& c = conn();
    StoredValue stored(value); // encode before writing anything
    std::optional<std::string> user;
    if (key == kUserKey) {
        user = user_column(value);
    } else {
        const auto st = c.statement("SELECT user FROM cache WHERE session = ? AND user IS NOT NULL LIMIT 1");
        bind_all(st.get(), session);
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW)
            user = column_text(st.get(), 0);
        else if (rc != SQLITE_DONE)
            fail(c.db.get(), "SELECT user");
    }
    // A large text and the entry that refers to it are written together.
    WriteTransaction transaction(c, stored.large());
    stored.write_large_text(c);
    run_stmt(c,
             "INSERT INTO cache(session, key, value, updated, user) VALUES (?, ?, ?, ?, ?) ON "
             "CONFLICT(session, key) "
             "DO UPDATE SET value = excluded.value, updated = excluded.updated, user = excluded.user",
             session, key, stored, unix_seconds_now(), user);
    if (key == kUserKey) run_stmt(c, "UPDATE cache SET user = ? WHERE session = ?", user, session);
    transaction.commit();
}

Value SqliteCacheBase::get_base(const std::string& session, const std::string& key) {
    return query_value(conn(), "SELECT value FROM cache WHERE session = ? AND key = ?", session, key);
}

void SqliteCacheBase::remove_base(const std::string& session) {
    Connection& c = conn();
    run_stmt(c, "DELETE FROM cache WHERE session = ?", session);
    run_stmt(c, "DELETE FROM xmla_session WHERE session = ?", session);
}

void SqliteCacheBase::clear_all() {
    Connection& c = conn();
    c.exec("DELETE FROM cache");
    c.exec("DELETE FROM xmla_session");
}

void SqliteCacheBase::remove_sessions_by(const std::string& key, const Value& value,
                                         const std::optional<std::string>& keep) {
    Connection& c = conn();
    if (key == kUserKey) {
        // A value of none matches no row: `user = NULL` is never true.
        const std::optional<std::string> user = value.is_null() ? std::nullopt : user_column(value);
        run_stmt(c,
                 "DELETE FROM cache WHERE session IN ( SELECT session FROM cache WHERE user = ?) AND (? IS "
                 "NULL OR "
                 "session != ?)",
                 user, keep, keep);
    } else {
        std::vector<std::string> sessions;
        {
            const auto st = c.statement("SELECT session, value FROM cache WHERE key = ?");
            bind_all(st.get(), key);
            int rc;
            while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
                std::string session = column_text(st.get(), 0);
                if (keep && session == *keep) continue;
                if (sqlite3_column_type(st.get(), 1) == SQLITE_NULL) continue;
                if (column_value(c.db.get(), st.get(), 1) == value) sessions.push_back(std::move(session));
            }
            if (rc != SQLITE_DONE) fail(c.db.get(), "SELECT session, value");
        }
        for (const auto& s : sessions)
            run_stmt(c, "DELETE FROM cache WHERE session = ?", s);
    }
    // Marks of dropped session records go with them.
    run_stmt(c, "DELETE FROM xmla_session WHERE session NOT IN (SELECT session FROM cache)");
}

void SqliteCacheBase::remove_user_sessions(const Value& user_name, const std::string& login_kind,
                                           const std::optional<std::string>& keep) {
    Connection& c = conn();
    // A value of none matches no row: `user = NULL` is never true. A record is spared when it carries
    // another login kind; one without the key, or with none stored, goes.
    const std::optional<std::string> user = user_name.is_null() ? std::nullopt : user_column(user_name);
    const Value kind_value(login_kind), none;
    const StoredValue kind(kind_value), stored_none(none);
    run_stmt(c,
             "DELETE FROM cache WHERE session IN (SELECT session FROM cache WHERE user = ?) AND (? IS NULL OR "
             "session != ?) AND session NOT IN (SELECT session FROM cache WHERE key = ? AND value != ? AND "
             "value != ?)",
             user, keep, keep, std::string(kLoginKindKey), kind, stored_none);
    run_stmt(c, "DELETE FROM xmla_session WHERE session NOT IN (SELECT session FROM cache)");
}

std::optional<std::pair<bool, std::string>> SqliteCacheBase::find_sql_parse(const std::string& key) {
    Connection& c = conn();
    const auto st = c.statement("SELECT parsed, error FROM sql_parse WHERE key = ?");
    bind_all(st.get(), key);
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) fail(c.db.get(), "SELECT parsed, error");
    return std::pair{sqlite3_column_int(st.get(), 0) != 0, column_text(st.get(), 1)};
}

void SqliteCacheBase::keep_sql_parse(const std::string& key, bool parsed, const std::string& error) {
    Connection& c = conn();
    WriteTransaction transaction(c, true);
    run_stmt(c, "INSERT OR REPLACE INTO sql_parse(key, parsed, error) VALUES (?, ?, ?)", key, parsed ? 1 : 0, error);
    // Row ids grow with each write: the oldest answers go first.
    run_stmt(c, "DELETE FROM sql_parse WHERE rowid <= (SELECT max(rowid) FROM sql_parse) - ?", kMaxSqlParses);
    transaction.commit();
}

void SqliteCacheBase::mark_xmla_session(const std::string& session) {
    run_stmt(conn(), "INSERT OR IGNORE INTO xmla_session(session) VALUES (?)", session);
}

bool SqliteCacheBase::is_xmla_session(const std::string& session) {
    // One read: the mark and the record's credentials_db together.
    return !query_value(conn(),
                        "SELECT c.value FROM xmla_session x JOIN cache c ON c.session = x.session AND "
                        "c.key = 'credentials_db' WHERE x.session = ?",
                        session)
                .is_null();
}

bool SqliteCacheBase::use_xmla_session(const std::string& session, double max_idle) {
    Connection& c = conn();
    std::optional<double> last_used;
    {
        const auto st = c.statement("SELECT s.updated FROM xmla_session x JOIN cache s ON s.session = x.session "
                                    "AND s.key = 'session_id' WHERE x.session = ?");
        bind_all(st.get(), session);
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW)
            last_used = sqlite3_column_double(st.get(), 0);
        else if (rc != SQLITE_DONE)
            fail(c.db.get(), "SELECT updated");
    }
    const double now = unix_seconds_now();
    const double idle = last_used ? now - *last_used : max_idle;
    if (!(idle < max_idle)) {
        remove_base(session);
        return false;
    }
    if (idle >= std::min(60.0, max_idle / 10))
        run_stmt(c, "UPDATE cache SET updated = ? WHERE session = ? AND key = 'session_id'", now, session);
    return true;
}

void SqliteCacheBase::drop_idle_sessions(double max_idle) {
    Connection& c = conn();
    // A marked record without its `session_id` row has no last use: it goes too.
    run_stmt(c,
             "DELETE FROM cache WHERE session IN (SELECT x.session FROM xmla_session x LEFT JOIN cache s ON "
             "s.session = x.session AND s.key = 'session_id' WHERE s.updated IS NULL OR s.updated <= ?)",
             unix_seconds_now() - max_idle);
    run_stmt(c, "DELETE FROM xmla_session WHERE session NOT IN (SELECT session FROM cache)");
}

std::vector<std::string> SqliteCacheBase::record_users() {
    Connection& c = conn();
    std::vector<std::string> users;
    const auto st = c.statement("SELECT DISTINCT user FROM cache WHERE user IS NOT NULL");
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) users.push_back(column_text(st.get(), 0));
    if (rc != SQLITE_DONE) fail(c.db.get(), "SELECT DISTINCT user");
    return users;
}

double session_idle_limit(const Value& app_config) {
    const Value& limit = get_or_none(app_config, "SESSION_IDLE_TIMEOUT");
    return limit.is_number() && limit.get<double>() > 0 ? limit.get<double>() : kDefaultSessionIdleSeconds;
}
namespace {
std::atomic<SqliteCacheBase*> opened_backend{nullptr};
} // namespace

SqliteCacheBase& _get_backend() {
    static SqliteCacheBase store(program_dir() / "cache.db");
    opened_backend.store(&store, std::memory_order_relaxed);
    return store;
}

void close_session_store() {
    if (SqliteCacheBase* store = opened_backend.load(std::memory_order_relaxed)) store->close();
}

CacheApp::CacheApp(std::string session_id)
    : CacheApp(std::move(session_id), _get_backend()) {}

CacheApp::CacheApp(std::string session_id, SqliteCacheBase& store)
    : cache_(&store)
    , session_id_(std::move(session_id)) {
    if (cache_->get_base(session_id_, "session_id").is_null()) set_cache("session_id", session_id_);
}

void CacheApp::set_cache(const std::string& id, const Value& value) {
    cache_->set_base(session_id_, id, value);
}
Value CacheApp::get_cache(const std::string& id) const {
    return cache_->get_base(session_id_, id);
}

void CacheApp::del_cache() {
    Value record = Value::object();
    for (const char* key : {"session_id", "credentials_db", "user_name", "user_groups"})
        record[key] = get_cache(key);
    if (Value kind = get_cache(kLoginKindKey); !kind.is_null()) record[kLoginKindKey] = std::move(kind);
    record["cache_create_time"] = now_datetime();
    cache_->init_base(session_id_, record);
}

void CacheApp::remove() {
    cache_->remove_base(session_id_);
}
void CacheApp::mark_xmla_session() {
    cache_->mark_xmla_session(session_id_);
}

void clear_all_cache() {
    _get_backend().clear_all();
}

void purge_user_sessions(const Value& user_name, const std::string& login_kind,
                         const std::optional<std::string>& keep) {
    _get_backend().remove_user_sessions(user_name, login_kind, keep);
}

bool is_known_xmla_session(const std::string& session_id) {
    return _get_backend().is_xmla_session(session_id);
}

} // namespace qv
