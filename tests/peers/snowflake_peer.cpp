/*
 * Plays Snowflake's HTTP protocol in front of PostgreSQL databases. A login yields a token, which
 * later requests turn back into a session holding the current warehouse, database and schema. A
 * query request either changes that session or runs on PostgreSQL, and its rows become Snowflake's
 * JSON: the first ones inline, the rest as gzip chunks fetched by separate requests. Finished
 * replies stay stored by query id, for polling, chunk fetches and repeated requests. Handler
 * threads share this state under mutex_, which is not held while a statement runs on PostgreSQL.
 * The routes are set up before the listener starts.
 */
#include "peers/snowflake_peer.h"

#include "common/crypto.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/value.h"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>

namespace qv::peers {

namespace {

using namespace std::chrono;

// The outer form shared by the JSON replies of login, query and session routes. Code and message
// stay null on plain success, so a client tells the outcome by `success` and `code`, not by the
// HTTP status.
Value envelope(Value data, const Value& code = Value(), const Value& message = Value(), bool success = true) {
    return Value::object({{"data", std::move(data)}, {"code", code}, {"message", message}, {"success", success}});
}

// The code goes into both the envelope and its data, so a client may read either. No position in
// the SQL is passed on: line and pos stay at -1.
Value failure(const std::string& code, const std::string& sql_state, const std::string& message,
              const std::string& query_id = "") {
    Value data = Value::object({{"internalError", false},
                                {"errorCode", code},
                                {"age", 0},
                                {"sqlState", sql_state},
                                {"queryId", query_id},
                                {"line", -1},
                                {"pos", -1},
                                {"type", "COMPILATION"}});
    return envelope(std::move(data), code, message, false);
}

// A name as Snowflake reads it: quoted as written, else in upper case.
std::string identifier(std::string_view name) {
    // "use database sales" looks for SALES, while a quoted "Sales" keeps its case. The size check
    // keeps a lone quote character from counting as both the opening and the closing one.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        return std::string(name.substr(1, name.size() - 2));
    return to_upper(name);
}

// What the client is told about a column, beside the PostgreSQL type OID that later picks the
// conversion of its values.
struct Column {
    Value rowtype;
    unsigned oid = 0;
};

Column column_of(const PgColumn& c, const std::optional<int>& tz_offset) {
    // PostgreSQL folds unquoted names to lower case and Snowflake to upper, so a name all in lower
    // case is taken as unquoted: total becomes TOTAL, while Total stays as it is.
    const bool lower = to_lower(c.name) == c.name;
    Value t = Value::object({{"name", lower ? to_upper(c.name) : c.name},
                             {"database", ""},
                             {"schema", ""},
                             {"table", ""},
                             {"nullable", true},
                             {"length", Value()},
                             {"byteLength", Value()},
                             {"collation", Value()}});
    // A precision of 0 and a scale below 0 mean "none" and are sent as null; a scale of 0 is a
    // real value, as integers need it.
    auto set = [&](const char* type, int precision, int scale) {
        t["type"] = type;
        t["precision"] = precision ? Value(precision) : Value();
        t["scale"] = scale >= 0 ? Value(scale) : Value();
    };
    // The cases are the OIDs of PostgreSQL's built-in types. snowflake_value switches on the same
    // numbers, so a type whose text needs converting must be added in both places.
    switch (c.oid) {
    case 16: set("boolean", 0, -1); break;
    case 20:
    case 21:
    case 23: set("fixed", 38, 0); break;
    // PostgreSQL packs numeric(p,s) as (p << 16 | s) + 4. For numeric(10,2) the typmod is 655366;
    // less 4 it is 655362, whose upper half is 10 and lower half 2. A numeric without limits has
    // typmod -1 and is declared as 38 and 9.
    case 1700: set("fixed", c.typmod >= 4 ? ((c.typmod - 4) >> 16) & 0xffff : 38, c.typmod >= 4 ? (c.typmod - 4) & 0xffff : 9); break;
    case 700:
    case 701: set("real", 0, -1); break;
    case 1082: set("date", 0, -1); break;
    case 1083: set("time", 0, 9); break;
    case 1114: set("timestamp_ntz", 0, 9); break;
    // The same PostgreSQL type serves two Snowflake types; a configured offset selects the one
    // whose values carry an offset.
    case 1184: set(tz_offset ? "timestamp_tz" : "timestamp_ltz", 0, 9); break;
    case 17: set("binary", 0, -1); break;
    case 114: set("variant", 0, -1); break;
    case 3802: set("object", 0, -1); break;
    case 1007:
    case 1016: set("array", 0, -1); break;
    default:
        set("text", 0, -1);
        // Must follow the object built above, where both lengths are null; the other types keep
        // them so.
        t["length"] = 16777216;
        t["byteLength"] = 16777216;
    }
    return {t, c.oid};
}

// Days since 1970-01-01, negative before it. It reads just the first ten characters, so a whole
// timestamp may be passed: "1970-01-02 05:00:00" gives 1.
long long days_of(const std::string& date) {
    const year_month_day ymd{year{std::stoi(date.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(date.substr(5, 2)))},
                             day{static_cast<unsigned>(std::stoi(date.substr(8, 2)))}};
    return sys_days(ymd).time_since_epoch().count();
}

// "HH:MM:SS[.f]" (plus `days`) as a decimal number of seconds with nine fraction digits.
std::string seconds_of_day(const std::string& t, long long days = 0) {
    const long long seconds =
        days * 86400 + std::stoll(t.substr(0, 2)) * 3600 + std::stoll(t.substr(3, 2)) * 60 + std::stoll(t.substr(6, 2));
    std::string fraction;
    // Index 9 is the first digit after the point. In a timestamptz without a fraction it falls on
    // the zeros of "+00", which add nothing; this holds because the session runs in UTC.
    for (size_t i = 9; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) fraction += t[i];
    // Pads on the right, since these are leading digits of a fraction: "5" becomes "500000000",
    // half a second.
    fraction.resize(9, '0');
    // Day, time and fraction are summed before the sign is split off, or times before 1970 would
    // come out wrong. 1969-12-31 23:59:59.5 is -86400 + 86399 = -1 second plus 0.5, giving
    // "-0.500000000".
    const long long nanos = seconds * 1'000'000'000 + std::stoll(fraction);
    const long long whole = nanos < 0 ? -nanos : nanos;
    return fmt::format("{}{}.{:09}", nanos < 0 ? "-" : "", whole / 1'000'000'000, whole % 1'000'000'000);
}

// PostgreSQL's text of a value as Snowflake's JSON rows carry it (the session runs in UTC).
std::string snowflake_value(unsigned oid, const std::string& text, const std::optional<int>& tz_offset) {
    switch (oid) {
    case 16: return text == "t" ? "1" : "0";
    case 1082: return std::to_string(days_of(text));
    case 1083: return seconds_of_day(text);
    // The time starts at index 11, after "YYYY-MM-DD "; days_of reads the date from the front of
    // the same text.
    case 1114: return seconds_of_day(text.substr(11), days_of(text));
    case 1184: {
        // UTC seconds; TIMESTAMP_TZ adds its offset as minutes + 1440.
        const std::string utc = seconds_of_day(text.substr(11), days_of(text));
        // The seconds stay in UTC whatever the offset: with 120 minutes, the epoch is sent as
        // "0.000000000 1560".
        return tz_offset ? utc + " " + std::to_string(*tz_offset + 1440) : utc;
    }
    case 17: return to_upper(text.substr(2));  // "\x0aff" as Snowflake's hex "0AFF"
    case 1007:
    // "{1,2,3}" becomes "[1,2,3]". Swapping the braces is enough because the two array types are
    // integer arrays, whose elements PostgreSQL does not quote.
    case 1016: return "[" + text.substr(1, text.size() - 2) + "]";
    default: return text;
    }
}

// The request's JSON body; none (answered with 400) when it is no JSON.
std::optional<Value> json_body(const httplib::Request& req, httplib::Response& res) {
    try {
        // A parse error becomes an empty optional here, so the caller just returns; the reply is
        // already set.
        return Value::parse(req.body);
    } catch (const std::exception&) {
        res.status = 400;
        return std::nullopt;
    }
}

// Folds PostgreSQL's states into three: a missing table or schema, a syntax error, and all else.
// The query route picks its error code from the result, so a new state here needs a matching code
// there.
std::string sql_state_of(const std::string& pg_state) {
    if (pg_state == "42P01" || pg_state == "3F000") return "42S02";
    if (pg_state == "42601") return "42000";
    return "22000";
}

} // namespace

// Held by shared pointer, so a renewed token can point to the same session and keep its warehouse,
// database and schema.
struct SnowflakePeer::Session {
    std::string id;
    std::string master;  //!< the master token, which renews the session token
    std::string warehouse, database, schema;  //!< schema: the PostgreSQL schema's own name
};

// The final reply as a client should at last see it, even when the first answer was "in progress".
struct SnowflakePeer::Result {
    std::string session;  //!< the id of the session it belongs to
    Value envelope;
    std::vector<std::string> chunks;  //!< chunk bodies, gzip
};

// Draws one storage key for the life of the peer. Query replies with chunks hand it to the client,
// and the chunk route demands it back.
SnowflakePeer::SnowflakePeer(SnowflakePeerOptions options)
    : options_(std::move(options))
    , listener_(options_.cert)
    , storage_key_(base64_encode(random_bytes(32))) {
    // Done before listening, so that the first statement already finds the helper functions.
    for (const auto& [name, conninfo] : options_.databases) add_dialect_helpers(conninfo);
    auto& server = listener_.server();

    server.Post("/session/v1/login-request", [this](const httplib::Request& req, httplib::Response& res) {
        // A queued failure comes before any counting, so such a login adds to neither logins() nor
        // refused_logins(). The `after` flag has no effect here; the query route is the one that
        // reads it.
        if (const auto fault = faults_.next("login")) return answer_fault(res, *fault);
        const std::optional<Value> parsed = json_body(req, res);
        if (!parsed) return;
        const Value& body = *parsed;
        const Value& data = get_or_none(body, "data");
        // Account and user compare without regard to case, the password exactly. A login that
        // names no client application is refused as well.
        const bool ok = to_upper(data.value("ACCOUNT_NAME", "")) == to_upper(options_.account) &&
                        to_upper(data.value("LOGIN_NAME", "")) == to_upper(options_.user) &&
                        data.value("PASSWORD", "") == options_.password && !data.value("CLIENT_APP_ID", "").empty();
        std::lock_guard lock(mutex_);
        if (!ok) {
            ++refused_;
            res.set_content(envelope(Value(), "390100", "Incorrect username or password was specified.", false).dump(),
                            "application/json");
            return;
        }
        ++logins_;
        const Value& parameters = get_or_none(data, "SESSION_PARAMETERS");
        // The break counts a login once, even when it asks for JSON under both names.
        for (const char* key : {"JDBC_QUERY_RESULT_FORMAT", "ODBC_QUERY_RESULT_FORMAT"})
            if (to_upper(parameters.value(key, "")) == "JSON") {
                ++logins_json_;
                break;
            }
        auto session = std::make_shared<Session>();
        // The first login gets 1001. The id outlives a token renewal, which is why results are
        // tied to it and not to the token.
        session->id = std::to_string(1000 + logins_);
        const std::string token = "peer-session-" + hex_encode(random_bytes(12));
        sessions_[token] = session;
        session->master = "peer-master-" + hex_encode(random_bytes(12));
        // No database, schema or warehouse is set yet, so a client has to send USE statements
        // before its first query. The time zone announced here matches the one set on each
        // PostgreSQL connection for statements.
        Value out = Value::object({{"token", token},
                                   {"masterToken", session->master},
                                   {"validityInSeconds", 3600},
                                   {"masterValidityInSeconds", 14400},
                                   {"sessionId", std::stoll(session->id)},
                                   {"serverVersion", "peer"},
                                   {"parameters", Value::array({Value::object({{"name", "TIMEZONE"}, {"value", "UTC"}})})},
                                   {"sessionInfo", Value::object({{"databaseName", Value()},
                                                                  {"schemaName", Value()},
                                                                  {"warehouseName", Value()},
                                                                  {"roleName", "PUBLIC"}})}});
        res.set_content(envelope(std::move(out)).dump(), "application/json");
    });

    // The session of the request's token; none (answered) when it has none.
    auto session_of = [this](const httplib::Request& req, httplib::Response& res) -> std::shared_ptr<Session> {
        static const Regex header(R"re(Snowflake Token="([^"]*)")re");
        const std::string authorization = req.get_header_value("Authorization");  // the match points into it
        const auto m = header.full_match(authorization);
        std::lock_guard lock(mutex_);
        // Tested before the lookup: an expired token stays in sessions_ so that it can be renewed,
        // and would otherwise still be accepted. The separate code tells the client to renew, not
        // to log in.
        if (m && expired_.count(std::string(m->group(1)))) {
            res.set_content(envelope(Value(), "390112", "Your session has expired. Please login again.", false).dump(),
                            "application/json");
            return nullptr;
        }
        // A missing or malformed header and an unknown or logged-out token all end here as "not
        // found".
        const auto it = m ? sessions_.find(std::string(m->group(1))) : sessions_.end();
        if (it != sessions_.end()) return it->second;
        res.set_content(envelope(Value(), "390104", "User must login again to access the service.", false).dump(),
                        "application/json");
        return nullptr;
    };

    server.Post("/queries/v1/query-request", [this, session_of](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the failure and session checks, so retries and refused requests show
            // up in query_requests() too.
            query_requests_.push_back({req.get_param_value("requestId"), req.get_param_value("request_guid"),
                                       req.has_param("retryCount") ? std::stoi(req.get_param_value("retryCount")) : 0,
                                       req.get_param_value("retryReason"), req.has_param("clientStartTime")});
        }
        const std::optional<PeerFault> fault = faults_.next("query");
        // Without `after` the request has no effect beyond the record above. With it, the handler
        // goes on and loses just the reply, once the work is done.
        if (fault && !fault->after) return answer_fault(res, *fault);
        const auto session = session_of(req, res);
        if (!session) return;
        // The same request id again: the answer to its first arrival, the statement not run twice.
        const std::string request_id = req.get_param_value("requestId");
        {
            std::lock_guard lock(mutex_);
            // A request without an id matches nothing, so each such request runs its statement.
            const auto known = request_id.empty() ? by_request_id_.end() : by_request_id_.find(request_id);
            if (known != by_request_id_.end()) {
                // A failure queued for the repeat also costs it the stored reply; the next repeat
                // can still get it.
                if (fault) return answer_fault(res, *fault);
                return res.set_content(results_.at(known->second)->envelope.dump(), "application/json");
            }
        }
        const Value body = Value::parse(req.body);
        const std::string sql = body.value("sqlText", "");
        std::vector<std::string> bindings;
        // Bindings are keyed "1", "2" and so on, and reading stops at the first gap. Their order
        // gives $1, $2 on PostgreSQL.
        if (body.contains("bindings"))
            for (int i = 1; body["bindings"].contains(std::to_string(i)); ++i) {
                const Value& b = body["bindings"][std::to_string(i)];
                if (b.value("type", "") != "TEXT") throw std::runtime_error("peer binds TEXT only");
                bindings.push_back(b.value("value", ""));
            }
        std::string query_id;
        {
            // Takes the lock just long enough to draw an id. The id then names the stored result
            // and appears in the polling and chunk URLs.
            std::lock_guard lock(mutex_);
            query_id = "01b2c3d4-0000-peer-" + std::to_string(next_id_++);
        }

        // USE statements are answered here because they change the peer's session, not PostgreSQL.
        // full_match requires the pattern to cover the whole statement, with an optional
        // semicolon.
        static const Regex use_warehouse(R"(\s*use\s+warehouse\s+("[^"]+"|[A-Za-z0-9_$]+)\s*;?\s*)", {.caseless = true});
        static const Regex use_database(R"(\s*use\s+database\s+("[^"]+"|[A-Za-z0-9_$]+)\s*;?\s*)", {.caseless = true});
        static const Regex use_schema(
            R"(\s*use\s+schema\s+(?:("[^"]+"|[A-Za-z0-9_$]+)\.)?("[^"]+"|[A-Za-z0-9_$]+)\s*;?\s*)", {.caseless = true});
        // Stays null unless the statement fails; the code further down takes null as "build a
        // success reply".
        Value result;
        PgOutcome outcome;
        auto no_object = [&] {
            return failure("002043", "02000", "SQL compilation error:\nObject does not exist, or operation cannot be performed.",
                           query_id);
        };
        if (const auto m = use_warehouse.full_match(sql)) {
            // Names are compared in Snowflake's form, so "use warehouse wh" needs an option WH. On
            // failure the session keeps its former warehouse.
            if (!options_.warehouses.count(identifier(m->group(1)))) result = no_object();
            else session->warehouse = identifier(m->group(1));
        } else if (const auto m = use_database.full_match(sql)) {
            // The schema goes back to PostgreSQL's default one, since the former schema belonged
            // to the former database. The comma keeps both assignments inside the else.
            if (!options_.databases.count(identifier(m->group(1)))) result = no_object();
            else session->database = identifier(m->group(1)), session->schema = "public";
        } else if (const auto m = use_schema.full_match(sql)) {
            // "use schema db.s" switches the database too, but not before the schema is found
            // there.
            const std::string database = m->has(1) ? identifier(m->group(1)) : session->database;
            const auto it = options_.databases.find(database);
            // An unknown database yields an outcome without rows, so it ends in the same error as
            // an unknown schema. The query compares upper(schema_name) but returns the real
            // spelling: "use schema sales" looks for SALES and stores sales.
            const PgOutcome found =
                it == options_.databases.end()
                    ? PgOutcome{}
                    : run_pg(it->second, "SELECT schema_name FROM information_schema.schemata WHERE upper(schema_name) = $1",
                             {identifier(m->group(2))});
            if (found.rows.empty()) result = no_object();
            else session->database = database, session->schema = *found.rows[0][0];
        } else if (session->database.empty() || session->warehouse.empty()) {
            // The warehouse is tested first, so with both missing the client hears about the
            // warehouse. Nothing is sent to PostgreSQL.
            result = failure(session->warehouse.empty() ? "000606" : "090105", "57P03",
                             session->warehouse.empty()
                                 ? "No active warehouse selected in the current session.  Select an active warehouse with the 'use warehouse' command.\n"
                                 : "Cannot perform SELECT. This session does not have a current database. Call 'USE DATABASE', or use a qualified name.",
                             query_id);
        } else {
            std::string pg_sql = number_placeholders(sql);
            // PostgreSQL does not resolve names across databases, so the qualifier is cut:
            // SALES.public.orders becomes public.orders. The leading \b keeps a longer name that
            // merely ends in SALES from matching.
            for (const auto& [name, conninfo] : options_.databases)
                pg_sql = Regex("\\b" + Regex::escape(name) + "\\.", {.caseless = true}).replace(pg_sql, "");
            // The lookup succeeds because USE stores just configured database names. The schema is
            // quoted to keep its spelling, and public follows it so that the dialect helpers are
            // found from any schema.
            outcome = run_pg(options_.databases.at(session->database), pg_sql, bindings,
                             // Literals read as Snowflake reads them: a backslash escapes the next character.
                             "SET TIME ZONE 'UTC'; SET standard_conforming_strings = off; SET "
                             "escape_string_warning = off; SET search_path TO \"" +
                                 session->schema + "\", public");
            if (outcome.error) {
                // A missing table, 42P01 on PostgreSQL, turns into state 42S02 and from there into
                // code 002003.
                const std::string state = sql_state_of(outcome.sqlstate);
                result = failure(state == "42000" ? "001003" : state == "42S02" ? "002003" : "100038", state,
                                 "SQL compilation error:\n" + *outcome.error, query_id);
            }
        }

        std::vector<std::string> chunks;
        // Successful USE statements get here as well. Their outcome has no tuples, so like other
        // commands without a result set they get a one-row status reply.
        if (result.is_null()) {
            std::vector<Column> columns;
            Value rowtype = Value::array();
            std::vector<Value> rows;
            if (outcome.tuples) {
                // The columns must be complete before the rows, whose values are converted by the
                // OID of their column.
                for (const PgColumn& c : outcome.columns) columns.push_back(column_of(c, options_.tz_offset_minutes));
                for (const auto& r : outcome.rows) {
                    Value row = Value::array();
                    for (size_t c = 0; c < r.size(); ++c)
                        row.push_back(r[c] ? Value(snowflake_value(columns[c].oid, *r[c], options_.tz_offset_minutes))
                                           : Value());
                    rows.push_back(std::move(row));
                }
            } else {
                columns.push_back(column_of({"status", 25, -1}, std::nullopt));
                columns.back().rowtype["name"] = "status";  // Snowflake names this column in lower case
                rows.push_back(Value::array({"Statement executed successfully."}));
            }
            for (const Column& c : columns) rowtype.push_back(c.rowtype);
            // With 10 rows, 3 inline and 4 to a chunk, rows 0 to 2 go inline, 3 to 6 into chunk 0
            // and 7 to 9 into chunk 1. `total` and `returned` still say 10.
            const size_t inline_rows = std::min(rows.size(), options_.inline_rows);
            Value data = Value::object({{"parameters", Value::array()},
                                        {"rowtype", rowtype},
                                        {"rowset", Value(std::vector<Value>(rows.begin(), rows.begin() + inline_rows))},
                                        {"total", rows.size()},
                                        {"returned", rows.size()},
                                        {"queryId", query_id},
                                        {"finalDatabaseName", session->database},
                                        {"finalSchemaName", to_upper(session->schema)},
                                        {"finalWarehouseName", session->warehouse},
                                        {"numberOfBinds", bindings.size()},
                                        {"statementTypeId", 4096},
                                        {"version", 1},
                                        {"queryResultFormat", "json"}});
            Value chunk_list = Value::array();
            // chunk_rows must be above zero, as it is the step that moves the loop forward.
            for (size_t from = inline_rows; from < rows.size(); from += options_.chunk_rows) {
                const size_t to = std::min(rows.size(), from + options_.chunk_rows);
                std::string text;
                // A chunk is a run of rows joined by commas without the outer brackets, so a
                // reader has to add them before parsing.
                for (size_t i = from; i < to; ++i) text += (text.empty() ? "" : ",") + rows[i].dump();
                chunks.push_back(gzip(text));
                // The number in the URL is the chunk's index in the stored list, hence size() - 1
                // after the push.
                chunk_list.push_back({{"url", listener_.base_url() + "/chunks/" + query_id + "/" +
                                                  std::to_string(chunks.size() - 1) + "?sig=" + hex_encode(random_bytes(8))},
                                      {"rowCount", to - from},
                                      {"uncompressedSize", text.size()},
                                      {"compressedSize", chunks.back().size()}});
            }
            // The key reaches the client in one of two ways: as ready-made headers, or as a bare
            // key that it must put into the header itself.
            if (!chunks.empty()) {
                data["chunks"] = chunk_list;
                if (options_.chunk_headers)
                    data["chunkHeaders"] = {{"x-amz-server-side-encryption-customer-algorithm", "AES256"},
                                            {"x-amz-server-side-encryption-customer-key", storage_key_}};
                else
                    data["qrmk"] = storage_key_;
            }
            // The reply now names Arrow as its format and drops the JSON rows. Chunks were built
            // above and still hold JSON text.
            if (options_.arrow_results) {
                data.erase("rowset");
                data["rowsetBase64"] = "";
                data["queryResultFormat"] = "arrow";
            }
            result = envelope(std::move(data));
        }

        std::lock_guard lock(mutex_);
        // Failed statements and USE statements are logged too, with the session as it stands
        // afterwards: a USE DATABASE shows the new database.
        statements_.push_back({session->id, sql, bindings, session->warehouse, session->database, session->schema,
                               result.value("success", false)});
        auto stored = std::make_shared<Result>();
        stored->session = session->id;
        // Stored before the delay below replaces `result`, so that polling finds the real outcome
        // and not the "in progress" reply.
        stored->envelope = result;
        stored->chunks = std::move(chunks);
        results_[query_id] = stored;
        // Has to come before the lost reply below: the client's retry then finds the stored answer
        // and the statement does not run twice. Failures are remembered in the same way.
        if (!request_id.empty()) by_request_id_[request_id] = query_id;
        if (fault) return answer_fault(res, *fault);
        // The statement has already run; just its reply is held back. With a delay of 2, the next
        // two statements each send the client to the result URL, which answers at once.
        if (delay_ > 0) {
            --delay_;
            result = envelope(Value::object({{"getResultUrl", "/queries/" + query_id + "/result"},
                                             {"progressDesc", Value()},
                                             {"queryAbortsAfterSecs", 300},
                                             {"queryId", query_id}}),
                              "333334",
                              "Asynchronous execution in progress. Use provided query id to perform query "
                              "monitoring and management.");
        }
        res.set_content(result.dump(), "application/json");
    });

    server.Get(R"(/queries/([^/]+)/result)", [this, session_of](const httplib::Request& req, httplib::Response& res) {
        if (const auto fault = faults_.next("result")) return answer_fault(res, *fault);
        const auto session = session_of(req, res);
        if (!session) return;
        std::lock_guard lock(mutex_);
        const auto it = results_.find(req.matches[1]);
        // A query id of another session gets the same answer as an unknown one. A renewed token
        // still reaches its results, as the session id has not changed.
        if (it == results_.end() || it->second->session != session->id) {
            res.set_content(failure("000709", "02000", "Statement not found.").dump(), "application/json");
            return;
        }
        res.set_content(it->second->envelope.dump(), "application/json");
    });

    server.Get(R"(/chunks/([^/]+)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        if (const auto fault = faults_.next("chunk")) return answer_fault(res, *fault);
        std::lock_guard lock(mutex_);
        const bool keyed = req.get_header_value("x-amz-server-side-encryption-customer-key") == storage_key_;
        // Noted before the checks, so refused requests are seen too. It records whether the client
        // sent its session header to the chunk store, which does not ask for one.
        chunk_requests_.push_back({req.has_header("Authorization"), keyed});
        const auto it = results_.find(req.matches[1]);
        const size_t k = std::stoul(req.matches[2]);
        // The order matters: the iterator is tested before it is used for the chunk count. Indexes
        // start at 0.
        if (!keyed || it == results_.end() || k >= it->second->chunks.size()) {
            res.status = 403;
            res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
            return;
        }
        // The bytes are gzip either way. With the header an HTTP library may unpack them by
        // itself; without it the client has to notice the compression.
        if (options_.chunks_declare_gzip) res.set_header("Content-Encoding", "gzip");
        res.set_content(it->second->chunks[k], "application/octet-stream");
    });

    server.Post("/session", [this, session_of](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("delete") != "true") {
            res.status = 400;
            return;
        }
        // session_of takes and releases mutex_ itself, so it is called before this handler locks.
        // It has answered already when it returns null.
        if (!session_of(req, res)) return;
        static const Regex header(R"re(Snowflake Token="([^"]*)")re");
        const std::string authorization = req.get_header_value("Authorization");
        // Matched again because session_of returns the session and not its token. The match cannot
        // fail here, since the same header was just accepted.
        const auto m = header.full_match(authorization);
        std::lock_guard lock(mutex_);
        sessions_.erase(std::string(m->group(1)));
        ++logouts_;
        res.set_content(envelope(Value()).dump(), "application/json");
    });

    // A new session token for an expired one, on the session's master token.
    server.Post("/session/token-request", [this](const httplib::Request& req, httplib::Response& res) {
        if (const auto fault = faults_.next("renew")) return answer_fault(res, *fault);
        static const Regex header(R"re(Snowflake Token="([^"]*)")re");
        const std::string authorization = req.get_header_value("Authorization");
        const auto m = header.full_match(authorization);
        const std::optional<Value> parsed = json_body(req, res);
        if (!parsed) return;
        const Value& body = *parsed;
        std::lock_guard lock(mutex_);
        const std::string old_token = body.value("oldSessionToken", "");
        // An expired session is still found here, because expiry marks the token and leaves the
        // session in place.
        const auto it = sessions_.find(old_token);
        // The drivers spell the request type in two ways (the JDBC driver requestType, the Node.js one
        // REQUEST_TYPE); Snowflake takes either.
        const std::string type = body.value("requestType", body.value("REQUEST_TYPE", ""));
        // The header must carry the master token of the very session whose old token stands in the
        // body. The old token need not have expired.
        if (refuse_renewals_ || !m || type != "RENEW" || it == sessions_.end() ||
            it->second->master != m->group(1)) {
            res.set_content(envelope(Value(), "390114", "Authentication token has expired.  The user must authenticate again.",
                                     false)
                                .dump(),
                            "application/json");
            return;
        }
        ++renewals_;
        // Keeps the session alive while its old entry is erased. It then returns under the new
        // token with the same id, warehouse, database and schema.
        const auto session = it->second;
        sessions_.erase(it);
        // The old token is now in neither collection, so using it again gives "must login again"
        // and no longer "expired".
        expired_.erase(old_token);
        const std::string token = "peer-session-" + hex_encode(random_bytes(12));
        sessions_[token] = session;
        res.set_content(envelope(Value::object({{"sessionToken", token},
                                                {"validityInSecondsST", 3600},
                                                {"masterToken", session->master},
                                                {"validityInSecondsMT", 14400},
                                                {"sessionId", std::stoll(session->id)}}))
                            .dump(),
                        "application/json");
    });

    // The failures of a bad day on request of a client that only speaks HTTP (the official-client checks):
    // {"route": ..., "faults": [{"status"}]} queues failures (status 0: a reset), {"expire": true} expires
    // every session token.
    server.Post("/_peer/control", [this](const httplib::Request& req, httplib::Response& res) {
        // Queued failures leave `after` false, so a faulted query does not run. expire_sessions()
        // locks by itself, so no lock is taken here.
        const Value body = Value::parse(req.body);
        if (body.contains("route"))
            for (const Value& f : body.at("faults"))
                faults_.add(body["route"], {PeerFault{.status = f.value("status", 0), .body = "{}"}});
        if (body.value("expire", false)) expire_sessions();
        res.set_content("{}", "application/json");
    });

    // The official drivers report telemetry and keep sessions alive; the peer takes both in silence.
    for (const char* path : {"/telemetry/send", "/session/heartbeat"})
        server.Post(path, [](const httplib::Request&, httplib::Response& res) {
            res.set_content(envelope(Value()).dump(), "application/json");
        });

    listener_.start();
}

SnowflakePeer::~SnowflakePeer() { listener_.stop(); }

// Sets the count and does not add to it, so 0 cancels a delay still pending.
void SnowflakePeer::delay_next_statements(int count) {
    std::lock_guard lock(mutex_);
    delay_ = count;
}

// Returns a copy made under the lock, so a test can read it while handlers go on recording.
// Repeats answered from a stored result are not in it.
std::vector<SnowflakePeerStatement> SnowflakePeer::statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
}

std::vector<SnowflakePeerChunkRequest> SnowflakePeer::chunk_requests() const {
    std::lock_guard lock(mutex_);
    return chunk_requests_;
}

int SnowflakePeer::logins() const {
    std::lock_guard lock(mutex_);
    return logins_;
}

int SnowflakePeer::refused_logins() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

// Counts accepted logouts; one sent with an expired or unknown token is refused before the count.
int SnowflakePeer::logouts() const {
    std::lock_guard lock(mutex_);
    return logouts_;
}

} // namespace qv::peers

namespace qv::peers {

int SnowflakePeer::logins_asking_json() const {
    std::lock_guard lock(mutex_);
    return logins_json_;
}

// Marks the present tokens and keeps their sessions, which a renewal needs. Sessions opened later
// are not affected.
void SnowflakePeer::expire_sessions() {
    std::lock_guard lock(mutex_);
    for (const auto& [token, session] : sessions_) expired_.insert(token);
}

// Holds until it is called again with false; meanwhile a renewal is answered as if the master
// token had expired.
void SnowflakePeer::refuse_renewals(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_renewals_ = refuse;
}

// Counts successful renewals; refused ones and those hit by a queued failure are left out.
int SnowflakePeer::renewals() const {
    std::lock_guard lock(mutex_);
    return renewals_;
}

std::vector<SnowflakePeerQueryRequest> SnowflakePeer::query_requests() const {
    std::lock_guard lock(mutex_);
    return query_requests_;
}

} // namespace qv::peers
