/*
 * Tests the SQLite-backed store and the CacheApp handles built on it, each test working on a real
 * database file in its own temporary directory. Writes go through the store's API, and results are
 * read back both through that API and through a separate plain SQLite connection that looks at the
 * tables cache and cache_text. The concurrency and crash tests also start the program named by
 * QV_CACHE_WRITER, so that threads and other processes work on the same file at once. Expected
 * values follow from fixed key and text patterns, which lets a reader tell a lost, torn or
 * orphaned write from a good one.
 */
#include "cache/cache.h"
#include "churn.h"
#include "common/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that a child runs
// with the environment of the test.
extern char** environ;

namespace qv {
namespace {

class CacheStore : public ::testing::Test {
protected:
    // The order of these three members matters: db is built from dir and store from db, and
    // destruction runs backwards, so the store is gone before its directory.
    testing::TempDir dir;
    std::filesystem::path db = dir.path() / "cache.db";
    SqliteCacheBase store{db};

    // Rows of the raw table, for checks the API cannot see.
    std::vector<std::pair<std::string, std::string>> users(const std::string& session) {
        // A connection of its own sees only what the store has committed.
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        // ifnull keeps sqlite3_column_text from returning a null pointer for user, which
        // std::string cannot be built from. The rowid order lets tests compare the order of rows
        // as well as their content.
        sqlite3_prepare_v2(h, "SELECT key, ifnull(user, '<NULL>') FROM cache WHERE session = ? ORDER BY rowid", -1,
                           &st, nullptr);
        sqlite3_bind_text(st, 1, session.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<std::pair<std::string, std::string>> out;
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                             reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }

    // The first column of the first row of `sql` as text ("<NULL>" for NULL, "" when there is no row).
    std::string raw(const std::string& sql) {
        sqlite3* h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
        std::string out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            // Read as a blob with its byte count, so a NUL inside the value does not cut it short.
            // SQLite returns a null pointer for a blob of length zero, hence the fallback to "".
            // An integer comes out as its digits, which is why callers compare a count with "0".
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
            out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "<NULL>"
                                                            : std::string(p ? p : "", sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }
};

// get_base returns null both for a missing key and for a stored null, so only the row count from
// users() can tell the two apart.
TEST_F(CacheStore, StoredNoneReadsLikeMissingButIsARow) {
    EXPECT_TRUE(store.get_base("s", "k").is_null());
    EXPECT_TRUE(users("s").empty());  // reading created nothing
    store.set_base("s", "k", Value());
    EXPECT_TRUE(store.get_base("s", "k").is_null());
    EXPECT_EQ(users("s").size(), 1u);
    store.set_base("s", "empty", Value::array());
    EXPECT_EQ(store.get_base("s", "empty"), Value::array());  // a stored empty list is a hit
}

TEST_F(CacheStore, TextsAreKeptAsTheirBytes) {
    // 3 << 20 is 3,145,728 bytes. This is the one text of the list that the test expects in
    // cache_text instead of in the value column of cache.
    const std::string large(size_t{3} << 20, 'r');
    // Several entries look like JSON (a quoted word, an object, null) and must still come back as
    // plain strings. The explicit length 10 keeps the bytes after the NUL; without it the string
    // would end at "nul".
    const std::vector<std::string> texts = {
        "", "plain", "<Cell a=\"1\">\\n &amp;\n\t</Cell>", std::string("nul\0inside", 10), "\xff\xfe not UTF-8",
        "\"quoted\"", "{\"a\": 1}", "null", large,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        store.set_base("s", "k", text);
        const Value back = store.get_base("s", "k");
        ASSERT_TRUE(back.is_string());
        // A plain == inside EXPECT_TRUE keeps a mismatch from printing both texts, which may be
        // megabytes long. get_ref compares in place without a copy.
        EXPECT_TRUE(back.get_ref<const std::string&>() == text);
        // Both queries rely on each pass overwriting the same key "k": there is one entry to find,
        // and the query on cache_text needs no WHERE.
        if (text.size() < large.size())
            EXPECT_EQ(raw("SELECT value FROM cache WHERE key = 'k'"), text);  // as is, not escaped
        else
            EXPECT_EQ(raw("SELECT bytes FROM cache_text"), text);
    }
    // A large text goes with its entry, whichever way the entry goes.
    const std::vector<std::pair<std::string, std::function<void()>>> drops = {
        {"replaced", [&] { store.set_base("s", "k", "small"); }},
        {"record rewritten", [&] { store.init_base("s", Value{{"other", 1}}); }},
        {"record removed", [&] { store.remove_base("s"); }},
        {"purged", [&] { store.remove_sessions_by("user_name", "u"); }},
        {"cleared", [&] { store.clear_all(); }},
    };
    for (const auto& [name, drop] : drops) {
        SCOPED_TRACE(name);
        // Each pass starts from a freshly written record, so the drops do not depend on each
        // other. The user_name entry is there for the "purged" case, which finds the record by it.
        // Reading the text back first proves that there was something to drop.
        store.init_base("s", Value{{"user_name", "u"}, {"k", large}});
        EXPECT_EQ(store.get_base("s", "k"), large);
        drop();
        EXPECT_EQ(raw("SELECT count(*) FROM cache_text"), "0");
    }
}

TEST_F(CacheStore, InitBaseReplacesOrDeletesTheRecord) {
    store.set_base("s", "old", 1);
    // user_name comes second, yet the row of "a" written before it must carry alice too. The
    // expected rows also show that an object keeps the order in which its keys were given.
    store.init_base("s", Value{{"a", 1}, {"user_name", "alice"}, {"b", "x"}});
    EXPECT_TRUE(store.get_base("s", "old").is_null());
    EXPECT_EQ(users("s"), (std::vector<std::pair<std::string, std::string>>{
                              {"a", "alice"}, {"user_name", "alice"}, {"b", "alice"}}));
    // An empty object and a call without a value both end with no rows: there is no such thing as
    // an empty record in the table.
    store.init_base("s", Value::object());
    EXPECT_TRUE(users("s").empty());
    store.set_base("s", "a", 1);
    store.init_base("s");
    EXPECT_TRUE(users("s").empty());
}

TEST_F(CacheStore, UserNameBackFillsEveryRow) {
    store.set_base("s", "a", 1);
    EXPECT_EQ(users("s").at(0).second, "<NULL>");
    // Setting user_name has to reach backwards to the row of "a", which had no user, and forwards
    // to "c", which is written later without naming one.
    store.set_base("s", "user_name", "bob");
    store.set_base("s", "c", 3);
    for (const auto& [key, user] : users("s")) EXPECT_EQ(user, "bob") << key;
}

TEST_F(CacheStore, PurgeByUserKeepsTheNamedRecord) {
    for (const char* s : {"alice", "S1", "S2"}) store.set_base(s, "user_name", "alice");
    store.set_base("bob", "user_name", "bob");
    store.set_base("anon", "x", 1);
    // The record "anon" has no user_name and the others have one; a null value must select neither
    // kind.
    store.remove_sessions_by("user_name", Value(), std::nullopt);  // none matches nothing
    EXPECT_EQ(users("S1").size(), 1u);
    // The third argument is the key of a record to spare. "alice", "S1" and "S2" all match the
    // user, but only "S1" and "S2" go; the same call without it, further down, removes "alice" as
    // well.
    store.remove_sessions_by("user_name", "alice", std::string("alice"));
    EXPECT_EQ(users("alice").size(), 1u);
    EXPECT_TRUE(users("S1").empty());
    EXPECT_TRUE(users("S2").empty());
    EXPECT_EQ(users("bob").size(), 1u);
    EXPECT_EQ(users("anon").size(), 1u);
    store.remove_sessions_by("user_name", "alice");
    EXPECT_TRUE(users("alice").empty());
    // Matching is not tied to user_name or to strings: a record is also found by an array under
    // another key.
    store.set_base("t", "tag", Value::array({1, 2}));
    store.remove_sessions_by("tag", Value::array({1, 2}));
    EXPECT_TRUE(users("t").empty());
}

TEST(CacheSetUp, AddsTheUserColumnToAnOldTable) {
    testing::TempDir dir;
    const auto db = dir.path() / "cache.db";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // The old layout has four columns and no user, so the INSERTs give four values. Both rows hold
    // JSON, one stored as text and one as a blob, and the store must decode either. The bytes c3
    // a9 are one two-byte UTF-8 character.
    sqlite3_exec(h,
                 "CREATE TABLE cache (session TEXT NOT NULL, key TEXT NOT NULL, value BLOB, updated REAL NOT NULL, "
                 "PRIMARY KEY (session, key)); INSERT INTO cache VALUES ('s', 'k', '\"v\"', 0); "
                 "INSERT INTO cache VALUES ('s', 'json_as_blob', CAST('{\"a\":[1,\"caf\xc3\xa9\"]}' AS BLOB), 0)",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
    SqliteCacheBase store(db);
    EXPECT_EQ(store.get_base("s", "k"), "v");
    EXPECT_EQ(store.get_base("s", "json_as_blob"), (Value{{"a", Value::array({1, "caf\xc3\xa9"})}}));
    store.set_base("s", "user_name", "u");
    // Removing "k" this way works only if the added column was filled for rows that existed before
    // the store opened the file.
    store.remove_sessions_by("user_name", "u");
    EXPECT_TRUE(store.get_base("s", "k").is_null());
}

TEST(CacheLocking, HeldWriteLockFailsReinitialisationAndKeepsTheRecord) {
    testing::TempDir dir;
    const auto db = dir.path() / "cache.db";
    SqliteCacheBase store(db, 200);
    store.init_base("s", Value{{"a", 1}});
    sqlite3* other = nullptr;
    sqlite3_open(db.c_str(), &other);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything, and holds it
    // until the ROLLBACK.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Joined straight away, so nothing runs in parallel; the write simply happens on a thread
    // other than the one that made the record. The expectation also catches the exception inside
    // the thread, where an escaping one would end the whole test program.
    std::thread writer([&] { EXPECT_ANY_THROW(store.init_base("s", Value{{"b", 2}})); });
    writer.join();
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    std::thread reader([&] {
        // The failed call must have changed nothing: the old key is still there and the new one
        // never appeared. A replacement that deleted first and failed afterwards would lose "a".
        EXPECT_EQ(store.get_base("s", "a"), 1);
        EXPECT_TRUE(store.get_base("s", "b").is_null());
    });
    reader.join();
}

TEST(CacheConcurrency, ThreadsAndASecondProcessLoseNoWrite) {
    testing::TempDir dir;
    const auto db = dir.path() / "cache.db";
    SqliteCacheBase store(db);
    // Has to be stored before the child starts, because the child reports through its exit status
    // whether it saw this value.
    store.set_base("shared", "from_parent", "hello");
    constexpr int kPerWriter = 200;
    const std::string count = std::to_string(kPerWriter);
    // The argument list must end with a null pointer. The entries point into db and count, which
    // therefore have to outlive the spawn.
    const char* args[] = {QV_CACHE_WRITER, db.c_str(), "shared", count.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, QV_CACHE_WRITER, nullptr, nullptr, const_cast<char**>(args), environ), 0);
    std::vector<std::thread> threads;
    // 8 threads with 200 keys each, plus 200 from the child, make 1,800 distinct keys in one
    // record, so a missing key is a lost write and never an overwritten one.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kPerWriter; ++i) store.set_base("shared", fmt::format("t{}_{}", t, i), i);
        });
    for (auto& t : threads) t.join();
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status means something only after a normal exit, so this check comes first and
    // stops the test.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process did not see the parent's write";
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < kPerWriter; ++i) ASSERT_EQ(store.get_base("shared", fmt::format("t{}_{}", t, i)), i);
    for (int i = 0; i < kPerWriter; ++i) ASSERT_EQ(store.get_base("shared", "p" + std::to_string(i)), i);
}

TEST(CacheConcurrency, ReadersMeetOnlyWholeValuesWhileThreadsAndProcessesRewrite) {
    testing::TempDir dir;
    const auto db = dir.path() / "cache.db";
    SqliteCacheBase store(db);
    constexpr int kRounds = 24;
    const std::string rounds = std::to_string(kRounds);
    std::vector<pid_t> pids;
    for (const char* record : {"p1", "p2"}) {
        const char* args[] = {QV_CACHE_WRITER, db.c_str(), "churn", record, rounds.c_str(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, QV_CACHE_WRITER, nullptr, nullptr, const_cast<char**>(args), environ), 0);
        pids.push_back(pid);
    }
    // p1 and p2 belong to the two child processes, t0 and t1 to the two threads below; the readers
    // go round all four.
    const std::vector<std::string> records = {"p1", "p2", "t0", "t1"};
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, failures{0}, texts_seen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // An exception leaving a thread function would terminate the program, so it is counted
            // here and reported after the joins.
            try {
                for (int i = 0; i < kRounds; ++i) testing::churn(store, "t" + std::to_string(t), i);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            try {
                while (writing)
                    for (const auto& record : records) {
                        const Value text = store.get_base(record, "text");
                        if (!testing::whole_churn_text(text)) ++torn;
                        // Counts real texts, because a run in which the readers met only missing
                        // records would show no torn value and prove nothing.
                        if (text.is_string()) ++texts_seen;
                        const Value n = store.get_base(record, "n");
                        if (!n.is_null() && !n.is_number_integer()) ++torn;
                    }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (const pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process failed";
    }
    // The writer threads were added first, so they are entries 0 and 1. They must finish before
    // writing is cleared, and the readers loop until it is; joining a reader earlier would wait
    // forever.
    threads[0].join();
    threads[1].join();
    writing = false;
    for (auto& t : threads)
        if (t.joinable()) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_GT(texts_seen, 0);
    // Every writer ended on a rewrite or a dropped record; nothing of the dropped texts is left behind.
    for (const auto& record : records) EXPECT_TRUE(testing::whole_churn_text(store.get_base(record, "text")));
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_stmt* st = nullptr;
    // An integer in cache.value is taken as the id of a row in cache_text, so this counts texts
    // that no entry refers to. The typeof filter also keeps NULLs out of the list; a single NULL
    // would make NOT IN never true and the count always 0.
    sqlite3_prepare_v2(h,
                       "SELECT count(*) FROM cache_text WHERE id NOT IN (SELECT value FROM cache WHERE "
                       "typeof(value) = 'integer')",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

// Writers killed with SIGKILL at random moments of their rewrites (whole records, mebibyte texts written in
// place, dropped records) leave a store that passes SQLite's integrity check, holds only whole texts and no
// text without its entry, and takes writes again.
TEST(CacheCrash, WritersKilledMidWriteLeaveAWholeStore) {
    testing::TempDir dir;
    const auto db = dir.path() / "cache.db";
    { SqliteCacheBase set_up(db); }  // the tables exist before the first writer starts
    std::mt19937 random(std::random_device{}());
    // The file is carried from round to round, so later rounds start from a store that has already
    // been through earlier kills.
    for (int round = 0; round < 6; ++round) {
        std::vector<pid_t> pids;
        auto env = testing::killed_child_environment(dir.path());
        for (const char* record : {"p1", "p2"}) {
            // 100000 rounds keep a writer busy well past the longest wait, so the kill meets it at
            // work.
            const char* args[] = {QV_CACHE_WRITER, db.c_str(), "churn", record, "100000", nullptr};
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, QV_CACHE_WRITER, nullptr, nullptr, const_cast<char**>(args), env.get()), 0);
            pids.push_back(pid);
        }
        // Waits 40 to 299 ms: a random value of 1000 gives 1000 % 260 = 220, so 260 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 260));
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            // True only if a signal ended the child. A writer that failed or finished by itself
            // would leave the round without a real crash.
            EXPECT_TRUE(WIFSIGNALED(status)) << "a writer ended before it was killed";
        }

        sqlite3* h = nullptr;
        // The first connection after the kill, so SQLite's own recovery happens at its first
        // query, and the file is judged before the store opens it again.
        ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
        auto first = [h](const char* sql) {
            sqlite3_stmt* st = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), SQLITE_OK) << sql;
            std::string out = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                                  ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                                  : "(no row)";
            sqlite3_finalize(st);
            return out;
        };
        EXPECT_EQ(first("PRAGMA integrity_check"), "ok") << "round " << round;
        EXPECT_EQ(first("SELECT count(*) FROM cache_text WHERE id NOT IN "
                        "(SELECT value FROM cache WHERE typeof(value) = 'integer')"),
                  "0")
            << "round " << round;
        sqlite3_close(h);

        SqliteCacheBase store(db);
        for (const char* record : {"p1", "p2"})
            EXPECT_TRUE(testing::whole_churn_text(store.get_base(record, "text"))) << "round " << round;
        store.set_base("after", "text", testing::churn_text(round));
        EXPECT_EQ(store.get_base("after", "text"), testing::churn_text(round));
    }
}

// The same fixture under another name, so that the tests of CacheApp form a suite of their own.
class Records : public CacheStore {};

TEST_F(Records, HandleCreatesTheRecordWithItsId) {
    CacheApp app("K1", store);
    EXPECT_EQ(users("K1").size(), 1u);
    EXPECT_EQ(app.get_cache("session_id"), "K1");
    // Blanks the stored id while the row stays. A new handle must notice the null and write the id
    // again, not merely check that the record exists.
    store.set_base("K1", "session_id", Value());
    CacheApp again("K1", store);
    EXPECT_EQ(again.get_cache("session_id"), "K1");
}

TEST_F(Records, DelCacheKeepsIdentityInOrderAndRenewsTheTime) {
    CacheApp app("alice", store);
    app.set_cache("credentials_db", true);
    app.set_cache("user_name", "alice");
    app.set_cache("user_groups", Value::array({"g1"}));
    const Value before = now_datetime();
    app.set_cache("cache_create_time", before);
    app.set_cache("database_list", Value::array({"db"}));
    app.set_cache("running_query_id", "q");
    app.del_cache();
    const auto rows = users("alice");
    std::vector<std::string> keys;
    for (const auto& r : rows) keys.push_back(r.first);
    // The surviving keys stand in the order in which they were first set, with session_id in front
    // because the handle's constructor wrote it. database_list and running_query_id are gone.
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "credentials_db", "user_name", "user_groups",
                                              "cache_create_time"}));
    EXPECT_TRUE(app.get_cache("database_list").is_null());
    // At least as late, not strictly later: both times may fall on the same clock reading.
    EXPECT_GE(*datetime_point(app.get_cache("cache_create_time")), *datetime_point(before));
    EXPECT_EQ(app.get_cache("user_groups"), Value::array({"g1"}));
}

TEST_F(Records, OnlyBeginSessionRecordsAreKnownSessions) {
    CacheApp login("ABCDEFGH-1234-ABCD-1234-ABCDEFGHIJKL", store);  // a login record, whatever its key
    login.set_cache("credentials_db", true);
    EXPECT_FALSE(store.is_xmla_session(login.session_id()));

    CacheApp session("S", store);
    session.mark_xmla_session();
    EXPECT_FALSE(store.is_xmla_session("S"));  // no identity yet
    session.set_cache("credentials_db", true);
    EXPECT_TRUE(store.is_xmla_session("S"));
    session.del_cache();
    EXPECT_TRUE(store.is_xmla_session("S"));  // emptying keeps it a session
    session.remove();
    EXPECT_FALSE(store.is_xmla_session("S"));
    CacheApp reborn("S", store);
    // With credentials_db set again, the missing mark is the only thing that can make the next
    // check false.
    reborn.set_cache("credentials_db", true);
    EXPECT_FALSE(store.is_xmla_session("S"));  // the mark went with the record

    EXPECT_FALSE(store.is_xmla_session("nobody"));
    EXPECT_TRUE(users("nobody").empty());  // checking created nothing
}

TEST_F(Records, PurgeDropsMarksOfPurgedSessions) {
    CacheApp s("S", store);
    s.mark_xmla_session();
    s.set_cache("credentials_db", true);
    s.set_cache("user_name", "u");
    // The record to spare is named "u", and no record has that key, so "S" is purged although a
    // name was given.
    store.remove_sessions_by("user_name", "u", std::string("u"));
    CacheApp again("S", store);
    again.set_cache("credentials_db", true);
    EXPECT_FALSE(store.is_xmla_session("S"));
}


// The write-ahead log beside the file: copied back by the store's checkpoint thread, emptied once the store
// is idle, and gone with the store's last connection at a clean stop.
class CacheLog : public CacheStore {
protected:
    // SQLite appends these suffixes to the full file name, giving cache.db-wal and cache.db-shm.
    std::filesystem::path wal = db.string() + "-wal", shm = db.string() + "-shm";
    std::uintmax_t wal_size() {
        // With an error code, file_size does not throw for a missing file, so an absent log counts
        // as size 0, just like an emptied one.
        std::error_code ec;
        const auto n = std::filesystem::file_size(wal, ec);
        return ec ? 0 : n;
    }
};

TEST_F(CacheLog, IsEmptiedOnceTheStoreIsIdle) {
    // Some 40 MB of writes, far past the point where the thread copies the log back.
    const std::string text(200 * 1024, 'x');
    // Ten keys are each written 20 times. k9 is last written at i = 199, which is why its final
    // text ends in "199".
    for (int i = 0; i < 200; ++i) store.set_base("s", fmt::format("k{}", i % 10), text + std::to_string(i));
    EXPECT_GT(wal_size(), 0u);
    // Polls for up to 300 times 100 ms, about 30 seconds, and stops as soon as the log is empty.
    for (int i = 0; i < 300 && wal_size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(wal_size(), 0u);
    EXPECT_EQ(store.get_base("s", "k9"), Value(text + "199"));
}

TEST_F(CacheLog, CloseLeavesOnlyTheFileAndTheStoreGoesOn) {
    store.set_base("s", "k", "v");
    std::thread([&] { store.set_base("t", "k", "w"); }).join();  // a worker's connection, gone with it
    EXPECT_TRUE(std::filesystem::exists(wal));
    store.close();
    // Both checks must come before the reads below, since a read uses the database again and may
    // bring these files back.
    EXPECT_FALSE(std::filesystem::exists(wal));
    EXPECT_FALSE(std::filesystem::exists(shm));
    EXPECT_EQ(store.get_base("s", "k"), Value("v"));
    EXPECT_EQ(store.get_base("t", "k"), Value("w"));
}

TEST_F(CacheStore, KeepsSqlParsesApartFromTheRecords) {
    using Kept = std::optional<std::pair<bool, std::string>>;
    // An empty optional means that nothing was kept under this key, as distinct from a kept pair
    // of false and a message.
    EXPECT_EQ(store.find_sql_parse("a"), Kept());
    store.keep_sql_parse("a", false, "Expecting ). Line 1, Col: 9.");
    store.keep_sql_parse("b", true, "");
    // Keeping a parse under a used key replaces both parts of the pair: true with an empty text
    // becomes false with "again".
    store.keep_sql_parse("b", false, "again");
    // clear_all empties the table cache, as the last check shows, but must leave the kept parses
    // readable.
    store.clear_all();
    EXPECT_EQ(store.find_sql_parse("a"), Kept({false, "Expecting ). Line 1, Col: 9."}));
    EXPECT_EQ(store.find_sql_parse("b"), Kept({false, "again"}));
    EXPECT_EQ(raw("SELECT count(*) FROM cache"), "0");
}

} // namespace
} // namespace qv
