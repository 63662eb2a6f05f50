#include "cache/cache.h"

#include "common/c_handles.h"
#include "common/clock.h"
#include "common/paths.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace qv {

using SqliteDb = CHandle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = CHandle<sqlite3_stmt, sqlite3_finalize>;

namespace {

constexpr const char* kUserKey = "user_name";
constexpr const char* kLoginKindKey = "login_kind";

struct SqliteError : std::runtime_error {
    using runtime_error::runtime_error;
};

[[noreturn]] void fail(sqlite3* db, const char* what) {
    throw SqliteError(fmt::format("session cache: {}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"));
}

std::atomic<uint64_t> next_store_id{1};

} // namespace

// One connection of one thread to one store.
struct SqliteCacheBase::Connection {
    SqliteDb db;

    void exec(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string msg = err ? err : sqlite3_errmsg(db.get());
            sqlite3_free(err);
            throw SqliteError(fmt::format("session cache: {}: {}", sql, msg));
        }
    }

    SqliteStmt prepare(const char* sql) {
        sqlite3_stmt* raw = nullptr;
        const int rc = sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr);
        SqliteStmt stmt(raw);
        if (rc != SQLITE_OK) fail(db.get(), sql);
        return stmt;
    }
};

namespace {

// Binds the parameters in order: text, none (NULL), blob (encoded value), real.
struct Blob {
    const std::string& bytes;
};
void bind(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* s, int i, const std::optional<std::string>& text) {
    if (text) bind(s, i, *text);
    else sqlite3_bind_null(s, i);
}
void bind(sqlite3_stmt* s, int i, Blob b) {
    sqlite3_bind_blob(s, i, b.bytes.data(), static_cast<int>(b.bytes.size()), SQLITE_TRANSIENT);
}
void bind(sqlite3_stmt* s, int i, double d) { sqlite3_bind_double(s, i, d); }

template <class... Args>
void bind_all(sqlite3_stmt* s, const Args&... args) {
    int i = 0;
    (bind(s, ++i, args), ...);
}

// The user column's value for a user_name entry: its text, NULL for none or any other kind.
std::optional<std::string> user_column(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::nullopt;
    return v.dump();
}

} // namespace

// Runs a statement whose rows, if any, are not read.
template <class... Args>
static void run_stmt(SqliteCacheBase::Connection& c, const char* sql, const Args&... args) {
    SqliteStmt st = c.prepare(sql);
    bind_all(st.get(), args...);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(c.db.get(), sql);
}

SqliteCacheBase::SqliteCacheBase(std::filesystem::path db_path, int busy_timeout_ms)
    : db_path_(std::move(db_path)), busy_timeout_ms_(busy_timeout_ms), id_(next_store_id++) {
    set_up();
}

SqliteCacheBase::~SqliteCacheBase() = default;

SqliteCacheBase::Connection& SqliteCacheBase::conn() {
    // Each thread keeps one connection per store for the life of the thread.
    thread_local std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections;
    if (auto it = connections.find(id_); it != connections.end()) return *it->second;

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(db_path_.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    auto c = std::make_unique<Connection>();
    c->db.reset(raw);  // owned even when the open failed
    if (rc != SQLITE_OK) fail(raw, ("cannot open " + db_path_.string()).c_str());
    sqlite3_busy_timeout(raw, busy_timeout_ms_);
    c->exec("PRAGMA journal_mode=WAL");
    c->exec("PRAGMA synchronous=NORMAL");
    c->exec(fmt::format("PRAGMA busy_timeout={}", busy_timeout_ms_).c_str());
    return *connections.emplace(id_, std::move(c)).first->second;
}

void SqliteCacheBase::set_up() {
    static std::mutex lock;  // guards the table set-up only
    std::lock_guard guard(lock);
    Connection& c = conn();
    c.exec("CREATE TABLE IF NOT EXISTS cache ( session TEXT NOT NULL, key     TEXT NOT NULL, value   BLOB, "
           "updated REAL NOT NULL, user    TEXT, PRIMARY KEY (session, key))");
    bool has_user = false;
    {
        SqliteStmt st = c.prepare("PRAGMA table_info(cache)");
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
            if (name && std::string_view(name) == "user") has_user = true;
        }
        if (rc != SQLITE_DONE) fail(c.db.get(), "PRAGMA table_info(cache)");
    }
    if (!has_user) c.exec("ALTER TABLE cache ADD COLUMN user TEXT");
    c.exec("CREATE INDEX IF NOT EXISTS idx_cache_user ON cache(user)");
    c.exec("CREATE TABLE IF NOT EXISTS xmla_session (session TEXT PRIMARY KEY)");
}

void SqliteCacheBase::init_base(const std::string& session, const Value& value) {
    Connection& c = conn();
    c.exec("BEGIN IMMEDIATE");
    try {
        run_stmt(c, "DELETE FROM cache WHERE session = ?", session);
        if (value.is_object() && !value.empty()) {
            const double updated = unix_seconds_now();
            const auto user = user_column(get_or_none(value, kUserKey));
            for (auto it = value.begin(); it != value.end(); ++it) {
                const std::string bytes = encode_value(it.value());
                run_stmt(c, "INSERT INTO cache(session, key, value, updated, user) VALUES (?, ?, ?, ?, ?)", session,
                         it.key(), Blob{bytes}, updated, user);
            }
        }
        c.exec("COMMIT");
    } catch (...) {
        sqlite3_exec(c.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteCacheBase::set_base(const std::string& session, const std::string& key, const Value& value) {
    Connection& c = conn();
    const std::string bytes = encode_value(value);  // encode before writing anything
    std::optional<std::string> user;
    if (key == kUserKey) {
        user = user_column(value);
    } else {
        SqliteStmt st = c.prepare("SELECT user FROM cache WHERE session = ? AND user IS NOT NULL LIMIT 1");
        bind_all(st.get(), session);
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW) {
            const auto* u = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
            if (u) user = std::string(u, static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
        } else if (rc != SQLITE_DONE) {
            fail(c.db.get(), "SELECT user");
        }
    }
    run_stmt(c,
             "INSERT INTO cache(session, key, value, updated, user) VALUES (?, ?, ?, ?, ?) ON CONFLICT(session, key) "
             "DO UPDATE SET value = excluded.value, updated = excluded.updated, user = excluded.user",
             session, key, Blob{bytes}, unix_seconds_now(), user);
    if (key == kUserKey) run_stmt(c, "UPDATE cache SET user = ? WHERE session = ?", user, session);
}

Value SqliteCacheBase::get_base(const std::string& session, const std::string& key) {
    Connection& c = conn();
    SqliteStmt st = c.prepare("SELECT value FROM cache WHERE session = ? AND key = ?");
    bind_all(st.get(), session, key);
    const int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return Value();
    if (rc != SQLITE_ROW) fail(c.db.get(), "SELECT value");
    if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return Value();
    const auto* data = static_cast<const char*>(sqlite3_column_blob(st.get(), 0));
    const int n = sqlite3_column_bytes(st.get(), 0);
    return decode_value(std::string_view(data ? data : "", static_cast<size_t>(n)));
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
                 "DELETE FROM cache WHERE session IN ( SELECT session FROM cache WHERE user = ?) AND (? IS NULL OR "
                 "session != ?)",
                 user, keep, keep);
    } else {
        std::vector<std::string> sessions;
        {
            SqliteStmt st = c.prepare("SELECT session, value FROM cache WHERE key = ?");
            bind_all(st.get(), key);
            int rc;
            while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
                const std::string session(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
                if (keep && session == *keep) continue;
                if (sqlite3_column_type(st.get(), 1) == SQLITE_NULL) continue;
                const auto* data = static_cast<const char*>(sqlite3_column_blob(st.get(), 1));
                const int n = sqlite3_column_bytes(st.get(), 1);
                if (decode_value(std::string_view(data ? data : "", static_cast<size_t>(n))) == value)
                    sessions.push_back(session);
            }
            if (rc != SQLITE_DONE) fail(c.db.get(), "SELECT session, value");
        }
        for (const auto& s : sessions) run_stmt(c, "DELETE FROM cache WHERE session = ?", s);
    }
    // Marks of dropped session records go with them.
    c.exec("DELETE FROM xmla_session WHERE session NOT IN (SELECT session FROM cache)");
}

void SqliteCacheBase::remove_user_sessions(const Value& user_name, const std::string& login_kind,
                                           const std::optional<std::string>& keep) {
    Connection& c = conn();
    // A value of none matches no row: `user = NULL` is never true. A record is spared when it carries
    // another login kind; one without the key, or with none stored, goes.
    const std::optional<std::string> user = user_name.is_null() ? std::nullopt : user_column(user_name);
    const std::string kind = encode_value(login_kind), none = encode_value(Value());
    run_stmt(c,
             "DELETE FROM cache WHERE session IN (SELECT session FROM cache WHERE user = ?) AND (? IS NULL OR "
             "session != ?) AND session NOT IN (SELECT session FROM cache WHERE key = ? AND value != ? AND "
             "value != ?)",
             user, keep, keep, std::string(kLoginKindKey), Blob{kind}, Blob{none});
    c.exec("DELETE FROM xmla_session WHERE session NOT IN (SELECT session FROM cache)");
}

void SqliteCacheBase::mark_xmla_session(const std::string& session) {
    run_stmt(conn(), "INSERT OR IGNORE INTO xmla_session(session) VALUES (?)", session);
}

bool SqliteCacheBase::is_xmla_session(const std::string& session) {
    Connection& c = conn();
    SqliteStmt st = c.prepare("SELECT 1 FROM xmla_session WHERE session = ?");
    bind_all(st.get(), session);
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(c.db.get(), "SELECT xmla_session");
    return rc == SQLITE_ROW && !get_base(session, "credentials_db").is_null();
}

SqliteCacheBase& _get_backend() {
    static SqliteCacheBase store(program_dir() / "cache.db");
    return store;
}

CacheApp::CacheApp(std::string session_id) : CacheApp(std::move(session_id), _get_backend()) {}

CacheApp::CacheApp(std::string session_id, SqliteCacheBase& store)
    : cache_(&store), session_id_(std::move(session_id)) {
    if (cache_->get_base(session_id_, "session_id").is_null()) set_cache("session_id", session_id_);
}

void CacheApp::set_cache(const std::string& id, const Value& value) { cache_->set_base(session_id_, id, value); }
Value CacheApp::get_cache(const std::string& id) const { return cache_->get_base(session_id_, id); }

void CacheApp::del_cache() {
    Value record = Value::object();
    for (const char* key : {"session_id", "credentials_db", "user_name", "user_groups"}) record[key] = get_cache(key);
    if (Value kind = get_cache(kLoginKindKey); !kind.is_null()) record[kLoginKindKey] = std::move(kind);
    record["cache_create_time"] = now_datetime();
    cache_->init_base(session_id_, record);
}

void CacheApp::remove() { cache_->remove_base(session_id_); }
void CacheApp::mark_xmla_session() { cache_->mark_xmla_session(session_id_); }

void clear_all_cache() { _get_backend().clear_all(); }

void purge_user_sessions(const Value& user_name, const std::string& login_kind,
                         const std::optional<std::string>& keep) {
    _get_backend().remove_user_sessions(user_name, login_kind, keep);
}

bool is_known_xmla_session(const std::string& session_id) { return _get_backend().is_xmla_session(session_id); }

} // namespace qv
