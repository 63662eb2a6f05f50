#pragma once
// The session cache: every SessionRecord in one SQLite table (`cache.db` in the program directory), shared
// by all threads and all processes of the service. A record is a flat map from text keys to values; a
// missing key reads as none, and so does a stored none. A text is stored as its own bytes, so a large reply
// goes in and comes back without escaping; other values as their JSON text.
//
// Known XMLA sessions. Only a record that BeginSession created counts as a known XMLA session; a login record
// never does, whatever its key. BeginSession marks its record in the side table `xmla_session` (one row per
// session id). A record is a known session while it is marked and its `credentials_db` reads as a value.
// `del_cache` rewrites only the `cache` rows, so the mark survives it; dropping the record (remove, purge,
// clear) drops the mark too. Checking reads only and never creates a record.
//
// Idle sessions. A session id is a bearer token, so a session ends once it has gone unused for longer than
// the setting SESSION_IDLE_TIMEOUT (session_idle_limit()). Its last use is the `updated` time of its
// `session_id` row, renewed by use_xmla_session(); the session's other rows keep their own write times.
//
// The store file and SQLite's journal files beside it are readable and writable by the service user only.
//
// Login kinds. A login record and the session records made from it carry the identity key `login_kind`
// ("basic" or "windows"): a Basic user and a Windows user of the same name are two identities, and a
// login of one never purges the other's records. A record without the key belongs to either.
#include "common/value.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <utility>

namespace qv {

//! Seconds a known XMLA session may go unused before it ends, when the settings name no other: longer than
//! any pause in a working day of Excel.
inline constexpr double kDefaultSessionIdleSeconds = 12 * 3600;

//! SESSION_IDLE_TIMEOUT of the settings when it is a positive number of seconds, else the default.
double session_idle_limit(const Value& app_config);

//! The SQLite store. One per process (`_get_backend()`); tests may open their own on another file.
class SqliteCacheBase {
public:
    //! Opens (creating when missing) the store on `db_path`; `busy_timeout_ms` is how long a writer waits for
    //! the write lock.
    explicit SqliteCacheBase(std::filesystem::path db_path, int busy_timeout_ms = 30000);
    ~SqliteCacheBase();
    SqliteCacheBase(const SqliteCacheBase&) = delete;
    SqliteCacheBase& operator=(const SqliteCacheBase&) = delete;

    //! Replaces the whole record by the entries of map `value` in one immediate transaction; none or an empty
    //! map deletes the record. On failure the record is unchanged.
    void init_base(const std::string& session, const Value& value = Value());
    //! Writes one entry (none included), creating the record when absent.
    void set_base(const std::string& session, const std::string& key, const Value& value);
    //! The stored value, or none when the record or the entry is absent. Creates nothing.
    Value get_base(const std::string& session, const std::string& key);
    void remove_base(const std::string& session);
    void clear_all();
    //! Drops every record whose entry `key` equals `value`, except the record named `keep`.
    void remove_sessions_by(const std::string& key, const Value& value,
                            const std::optional<std::string>& keep = std::nullopt);
    //! Drops every record of user `user_name` whose `login_kind` is `login_kind` or none, except `keep`.
    void remove_user_sessions(const Value& user_name, const std::string& login_kind,
                              const std::optional<std::string>& keep = std::nullopt);

    //! Marks `session` as a record that BeginSession created.
    void mark_xmla_session(const std::string& session);
    //! True when `session` is marked and its `credentials_db` reads as a value. Creates nothing.
    bool is_xmla_session(const std::string& session);
    //! Whether known XMLA session `session` was last used less than `max_idle` seconds ago. A session idle
    //! that long is dropped; otherwise this use renews its last-use time (written only once the time has
    //! aged by a tenth of the limit or a minute, whichever is less, so most uses stay reads).
    bool use_xmla_session(const std::string& session, double max_idle);
    //! Drops every known XMLA session unused for `max_idle` seconds or more.
    void drop_idle_sessions(double max_idle);
    //! The user names that records carry (the `user` column), each once.
    std::vector<std::string> record_users();

    //! An answer of the SQL parser kept under `key` (see keep_sql_parse): whether the text parsed and the
    //! parser's error text; none when nothing is kept.
    std::optional<std::pair<bool, std::string>> find_sql_parse(const std::string& key);
    //! Keeps an answer of the SQL parser beside the records, so that a restarted server need not ask again.
    //! Only the most recent kMaxSqlParses answers are kept. Clearing the cache leaves them: they describe
    //! texts, not sessions.
    void keep_sql_parse(const std::string& key, bool parsed, const std::string& error);

    //! At a clean stop: stops the checkpoint thread, closes the calling thread's connection and empties the
    //! log. Once every other thread's connection is closed too, only the database file is left (no -wal
    //! or -shm). The store stays usable: the next operation opens a connection again.
    void close();

    const std::filesystem::path& db_path() const { return db_path_; }

    struct Connection;  //!< one thread's connection (opaque)
    class Checkpointer; //!< copies the write-ahead log back on a thread of its own (opaque)

private:
    Connection& conn();
    void set_up();
    void migrate_encoding(Connection& c);

    std::filesystem::path db_path_;
    int busy_timeout_ms_;
    uint64_t id_;  // tells this store's per-thread connections from another store's
    std::shared_ptr<Checkpointer> checkpointer_;
};

//! The process's store on `cache.db` in the program directory, set up on first use.
SqliteCacheBase& _get_backend();

//! close() of the process's store, when it was ever opened; opens nothing.
void close_session_store();

//! The handle on one SessionRecord.
class CacheApp {
public:
    //! Writes `session_id` into the record when it reads as none (so the record exists afterwards).
    explicit CacheApp(std::string session_id);
    CacheApp(std::string session_id, SqliteCacheBase& store);

    void set_cache(const std::string& id, const Value& value);
    Value get_cache(const std::string& id) const;
    //! Empties the record back to its identity keys (`login_kind` among them when present), renewing
    //! `cache_create_time`; a known XMLA session stays one.
    void del_cache();
    //! Drops the whole record.
    void remove();
    //! Marks this record as a known XMLA session (BeginSession).
    void mark_xmla_session();

    const std::string& session_id() const { return session_id_; }

private:
    SqliteCacheBase* cache_;
    std::string session_id_;
};

//! Drops every record of the process's store.
void clear_all_cache();
//! Drops every record whose `user_name` is `user_name` and whose `login_kind` is `login_kind` (or none),
//! except the record keyed `keep`.
void purge_user_sessions(const Value& user_name, const std::string& login_kind,
                         const std::optional<std::string>& keep = std::nullopt);
//! Whether `session_id` names a known XMLA session in the process's store. Creates nothing.
bool is_known_xmla_session(const std::string& session_id);

} // namespace qv
