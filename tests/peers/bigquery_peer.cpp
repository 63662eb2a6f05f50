/*
 * Serves BigQuery REST calls by running their SQL on PostgreSQL and keeping the converted result
 * as a job. A client first trades a signed assertion at /token for an access token, which the
 * BigQuery routes check before anything else. A query has its table paths and named parameters
 * rewritten, runs once, and its columns and rows are translated into a Job, from which the reply
 * and later getQueryResults calls cut their pages. Tokens, jobs, recorded requests and the pending
 * delay or job error are shared by handlers and accessors under mutex_.
 */
#include "peers/bigquery_peer.h"

#include "common/crypto.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/value.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qv::peers {

namespace {

using namespace std::chrono;

// The message stands twice, at the top level and in the one-element errors list, while reason
// stands only in the list and status only at the top. A client that reads either level finds the
// message.
Value error_document(int code, const std::string& status, const std::string& reason, const std::string& message) {
    Value detail = Value::object();
    detail["message"] = message;
    detail["domain"] = "global";
    detail["reason"] = reason;
    Value error = Value::object();
    error["code"] = code;
    error["message"] = message;
    error["errors"] = Value::array({detail});
    error["status"] = status;
    return Value::object({{"error", error}});
}

void reply_error(httplib::Response& res, int code, const std::string& status, const std::string& reason,
                 const std::string& message) {
    res.status = code;
    res.set_content(error_document(code, status, reason, message).dump(), "application/json; charset=UTF-8");
}

// JWT parts use the URL-safe alphabet and carry no padding, so both are restored before the plain
// decoder runs. A part of 6 characters, for example, gets two '=' to reach a multiple of 4.
std::optional<std::string> base64url_decode(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (s.size() % 4) s += '=';
    return base64_decode(s);
}

// Checks an RSA signature over SHA-256. A PEM text that holds no public key leaves key null, and
// the result is then false rather than an error.
bool rs256_valid(const std::string& public_key_pem, std::string_view data, const std::string& signature) {
    // The memory BIO reads the caller's string in place without copying it, so public_key_pem has
    // to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                             EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The null checks come first because the calls after them use both pointers. OpenSSL reports
    // success as exactly 1 and failure as 0 or a negative number, hence the comparison.
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Why an assertion is refused, or nothing when it is good.
std::optional<std::string> assertion_fault(const BigQueryPeerOptions& options, const std::string& token_uri,
                                           std::string_view jwt) {
    // Header, claims and signature, in this order; an assertion with more or fewer dots is refused
    // before anything is decoded.
    const auto parts = split(jwt, ".");
    if (parts.size() != 3) return "Invalid JWT: Token must be a short-lived token and in a reasonable timeframe";
    const auto header = base64url_decode(parts[0]);
    const auto claims = base64url_decode(parts[1]);
    const auto signature = base64url_decode(parts[2]);
    if (!header || !claims || !signature) return "Invalid JWT: malformed";
    // The signature covers the encoded text as it arrived, so the first two parts are joined again
    // with their dot instead of using the decoded forms. The claims are parsed only after this
    // check has passed.
    if (!rs256_valid(options.public_key_pem, parts[0] + "." + parts[1], *signature))
        return "Invalid JWT Signature.";
    Value h, c;
    try {
        h = Value::parse(*header);
        c = Value::parse(*claims);
    } catch (const std::exception&) {
        return "Invalid JWT: not JSON";
    }
    // Google's own libraries send {"alg": "RS256"} alone; a "typ" or "kid" that comes must be sound.
    if (h.value("alg", "") != "RS256" || (h.contains("typ") && h["typ"] != "JWT") ||
        (h.contains("kid") && (!h["kid"].is_string() || h["kid"].get<std::string>().empty())))
        return "Invalid JWT: header";
    const long long now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    // A missing time claim reads as 0, which the window check below refuses because it lies far
    // from now.
    const long long iat = c.value("iat", 0LL), exp = c.value("exp", 0LL);
    if (c.value("iss", "") != options.client_email) return "Invalid JWT: unknown issuer";
    if (c.value("aud", "") != token_uri) return "Invalid JWT: audience";
    if (c.value("scope", "") != "https://www.googleapis.com/auth/bigquery") return "Invalid JWT: scope";
    // The issue time may differ from this clock by 300 seconds either way, and the lifetime must
    // be exactly one hour. With now at 10000, an iat of 9700 with an exp of 13300 passes, while an
    // iat of 9699 does not.
    if (std::llabs(iat - now) > 300 || exp - iat != 3600)
        return "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe";
    return std::nullopt;
}

// Maps PostgreSQL's built-in type oids to BigQuery type names. A type not listed is reported as
// STRING. bigquery_value() compares against these same names, so a name changed here must change
// there as well.
std::string bigquery_type(unsigned oid) {
    switch (oid) {
    case 16: return "BOOLEAN";
    case 20:
    case 21:
    case 23: return "INTEGER";
    case 700:
    case 701: return "FLOAT";
    case 1700: return "NUMERIC";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "DATETIME";
    case 1184: return "TIMESTAMP";
    case 17: return "BYTES";
    default: return "STRING";
    }
}

// Microseconds since the epoch of PostgreSQL's "YYYY-MM-DD HH:MM:SS[.f]+00" (the session runs in UTC).
long long utc_micros(const std::string& t) {
    // The fields are read at fixed positions, so the text must have a four-digit year and
    // two-digit parts.
    const int y = std::stoi(t.substr(0, 4)), mo = std::stoi(t.substr(5, 2)), d = std::stoi(t.substr(8, 2));
    const long long days = sys_days(year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}})
                               .time_since_epoch()
                               .count();
    // Days are folded into hours, minutes and seconds in turn. For 1970-01-02 00:00:01.5+00 that
    // is 1 day, then 24 hours, 1440 minutes and 86401 seconds.
    long long micros = ((days * 24 + std::stoi(t.substr(11, 2))) * 60 + std::stoi(t.substr(14, 2))) * 60 +
                       std::stoi(t.substr(17, 2));
    micros *= 1'000'000;
    // Position 19 is the first one after the seconds, and the digits stop before the zone offset.
    if (t.size() > 19 && t[19] == '.') {
        std::string fraction;
        for (size_t i = 20; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i) fraction += t[i];
        // PostgreSQL drops trailing zeros, so the fraction is padded to six digits before it
        // counts as microseconds: "5" becomes 500000. It is added for dates before 1970 too:
        // 1969-12-31 23:59:59.5 is -1000000 + 500000 = -500000.
        fraction.resize(6, '0');
        micros += std::stoll(fraction);
    }
    return micros;
}

// Turns one non-null PostgreSQL text into the text BigQuery would send; type must come from
// bigquery_type().
std::string bigquery_value(const std::string& type, const std::string& text, bool int64_timestamps) {
    if (type == "BOOLEAN") return text == "t" ? "true" : "false";
    if (type == "DATETIME") return replace_all(text, " ", "T");
    if (type == "TIMESTAMP") {
        // The value 1970-01-02 00:00:01.5+00 gives "86401500000" as an integer and "8.640150E+04"
        // as seconds in floating point.
        const long long micros = utc_micros(text);
        if (int64_timestamps) return std::to_string(micros);
        return fmt::format("{:.6E}", static_cast<double>(micros) / 1e6);
    }
    return text;  // numbers, NUMERIC, DATE, TIME and texts as PostgreSQL writes them
}

// `project.dataset.table` and `dataset.table` as PostgreSQL's schema.table.
std::string unquote_paths(const std::string& sql, const BigQueryPeerOptions& options) {
    static const Regex path("`([^`]*)`");
    return path.replace(sql, [&](const RegexMatch& m) {
        auto parts = split(m.group(1), ".");
        // The project part goes only when it is a configured project: with p1 among them,
        // p1.sales.orders becomes sales.orders. Another three-part path keeps its first part, and
        // PostgreSQL then has to judge it.
        if (parts.size() == 3 && options.projects.count(parts[0])) parts.erase(parts.begin());
        std::string out;
        for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
        return out;
    });
}

// @name outside quotes as $n, n the name's place among the parameters; the unknown name, if any.
std::optional<std::string> number_named(std::string& sql, const std::vector<std::string>& names) {
    // The result is built aside and assigned at the end, so sql stays unchanged when a name is
    // unknown.
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (quote) {
            if (c == '\\' && i + 1 < sql.size()) {  // a backslash escapes the next character, a quote too
                out += c;
                out += sql[++i];
                continue;
            }
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            // Remembers which quote opened the text, so the other kind inside it does not close
            // it.
            quote = c;
        } else if (c == '@') {
            // Takes the longest run of word characters, so @ab is never read as @a followed by b.
            size_t j = i + 1;
            while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
            const std::string name = sql.substr(i + 1, j - i - 1);
            const auto it = std::find(names.begin(), names.end(), name);
            if (it == names.end()) return name;
            // Places count from 1. With the names a and b, x = @b AND y = '@a' becomes x = $2 AND
            // y = '@a'. A name used twice gets the same number twice.
            out += "$" + std::to_string(it - names.begin() + 1);
            // The loop's own increment then moves on to the character after the name.
            i = j - 1;
            continue;
        }
        out += c;
    }
    sql = out;
    return std::nullopt;
}

// A result column's name as the query wrote it, as BigQuery keeps it (PostgreSQL folds unquoted names to lower
// case): the alias after an AS, else the first whole word of that name in any letter case.
std::string as_written(const std::string& sql, const std::string& name) {
    // The name is escaped because it may hold regex characters, and the lookahead keeps total from
    // matching the start of Totals.
    const std::string word = "(" + Regex::escape(name) + ")(?!\\w)";
    // The alias pattern is tried first: for SELECT total, SUM(x) AS Total the column total becomes
    // Total, though the plain word comes earlier.
    for (const std::string& pattern : {"\\bAS\\s+" + word, "(?<!\\w)" + word})
        if (const auto m = Regex(pattern, {.caseless = true}).search(sql)) return std::string(m->group(1));
    // A name that does not occur in the query, such as one PostgreSQL made up for an expression,
    // stays as PostgreSQL gave it.
    return name;
}

} // namespace

PeerFault bigquery_fault(int code, const std::string& reason, const std::string& message) {
    // A code outside these four, such as 500, is reported as INTERNAL.
    const std::string status = code == 429 ? "RESOURCE_EXHAUSTED" : code == 400 ? "INVALID_ARGUMENT"
                               : code == 403 ? "PERMISSION_DENIED" : code == 503 ? "UNAVAILABLE" : "INTERNAL";
    return {code, error_document(code, status, reason, message).dump()};
}

// The stored result of one query. Rows are converted before the job is stored, so later pages keep
// the timestamp format the query asked for. After that only delayed and polls change, under
// mutex_; the shared pointer lets the id map and the request id map hold the same job.
struct BigQueryPeer::Job {
    std::string id, project, location;
    Value fields = Value::array();
    std::vector<Value> rows;
    bool delayed = false;  //!< answers "still running" until `polls` reach 0
    int polls = 0;         //!< getQueryResults answers still "running" (negative: for ever)
    std::optional<std::pair<std::string, std::string>> error;  //!< reason and message it ends with
};

// options_ is initialised before listener_, which takes its certificate from it. The handlers
// capture this and copies of the local helper lambdas, because they go on running after the
// constructor has returned.
BigQueryPeer::BigQueryPeer(BigQueryPeerOptions options)
    : options_(std::move(options))
    , listener_(options_.cert) {
    for (const auto& [project, conninfo] : options_.projects) add_dialect_helpers(conninfo);
    auto& server = listener_.server();

    server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
            res.status = 400;
            res.set_content(R"({"error":"unsupported_grant_type","error_description":"Invalid grant_type: "})",
                            "application/json");
            return;
        }
        // The expected audience is this peer's own token address, asked for at request time when
        // the listener is already up.
        if (const auto fault = assertion_fault(options_, token_uri(), req.get_param_value("assertion"))) {
            res.status = 400;
            res.set_content(Value::object({{"error", "invalid_grant"}, {"error_description", *fault}}).dump(),
                            "application/json");
            return;
        }
        const std::string token = "ya29.peer-" + hex_encode(random_bytes(16));
        {
            // The lock covers just the shared token state. A token stays accepted until
            // revoke_tokens() empties the set.
            std::lock_guard lock(mutex_);
            tokens_.insert(token);
            ++tokens_issued_;
        }
        res.set_content(
            Value::object({{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}}).dump(),
            "application/json");
    });

    // Records the request; false (answered) when its token is missing or unknown.
    auto admit = [this](const httplib::Request& req, httplib::Response& res) {
        // The target is put together from parsed parameters, so its values are decoded and sorted
        // by name; it may differ from the raw request line.
        std::string target = req.path;
        std::string sep = "?";
        for (const auto& [k, v] : req.params) target += sep + k + "=" + v, sep = "&";
        const std::string auth = req.get_header_value("Authorization");
        std::lock_guard lock(mutex_);
        // The substring starts after the 7 characters of "Bearer ". Check and recording share one
        // lock, so the recorded flag matches the answer even if tokens are revoked at the same
        // time.
        const bool ok = auth.starts_with("Bearer ") && tokens_.count(auth.substr(7));
        requests_.push_back({req.method, target, req.body, ok});
        if (!ok)
            reply_error(res, 401, "UNAUTHENTICATED", "unauthorized",
                        "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                        "cookie or other valid authentication credential.");
        return ok;
    };
    // Yields the project's connection string, or null once the 404 has been written, after which
    // the caller must just return. The pointer aims into options_.projects, which is not changed
    // after construction.
    auto project_of = [this](const httplib::Request& req, httplib::Response& res) -> const std::string* {
        const auto it = options_.projects.find(req.matches[1]);
        if (it != options_.projects.end()) return &it->second;
        reply_error(res, 404, "NOT_FOUND", "notFound", "Not found: Project " + std::string(req.matches[1]));
        return nullptr;
    };

    server.Get(R"(/bigquery/v2/projects/([^/]+)/datasets)", [this, admit, project_of](const httplib::Request& req,
                                                                                     httplib::Response& res) {
        if (!admit(req, res)) return;
        // A queued failure is taken only by an authorised request, so a call refused with 401 does
        // not use it up.
        if (const auto fault = faults_.next("datasets")) return answer_fault(res, *fault);
        const std::string* conninfo = project_of(req, res);
        if (!conninfo) return;
        // The backslash makes the underscore literal, so a schema called pgdata is still listed.
        // The sort matters because page tokens are positions in this list, which is queried anew
        // for each page.
        const PgOutcome schemas = run_pg(*conninfo, "SELECT schema_name FROM information_schema.schemata "
                                                    "WHERE schema_name NOT IN ('public', 'information_schema') "
                                                    "AND schema_name NOT LIKE 'pg\\_%' ORDER BY 1");
        if (schemas.error) return reply_error(res, 500, "INTERNAL", "backendError", *schemas.error);
        // The token is the index of the next dataset. Five datasets at two a page give the token
        // 2, then 4, then none.
        const size_t from = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
        const size_t to = std::min(schemas.rows.size(), from + options_.datasets_per_page);
        Value doc = Value::object({{"kind", "bigquery#datasetList"}, {"etag", "peer"}});
        if (from < to) {
            Value datasets = Value::array();
            for (size_t i = from; i < to; ++i) {
                const std::string id = *schemas.rows[i][0];
                datasets.push_back(
                    {{"kind", "bigquery#dataset"},
                     {"id", std::string(req.matches[1]) + ":" + id},
                     {"datasetReference", {{"datasetId", id}, {"projectId", std::string(req.matches[1])}}},
                     {"location", "US"}});
            }
            doc["datasets"] = datasets;
        }
        if (to < schemas.rows.size()) doc["nextPageToken"] = std::to_string(to);
        res.set_content(doc.dump(), "application/json; charset=UTF-8");
    });

    // One page of a finished job, as jobs.query or getQueryResults answers it.
    auto page = [this](const Job& job, size_t k, const char* kind) {
        Value doc = Value::object({{"kind", kind}});
        doc["jobReference"] = {{"projectId", job.project}, {"jobId", job.id}, {"location", job.location}};
        doc["jobComplete"] = true;
        doc["schema"] = Value::object({{"fields", job.fields}});
        // The count is sent as a string, as the API writes 64-bit integers, and covers the whole
        // job rather than this page.
        doc["totalRows"] = std::to_string(job.rows.size());
        // With 5 rows at 2 a page, page 1 holds rows 2 and 3 and names page-2, while page 2 holds
        // row 4 and names no further page. A page past the end has no rows key.
        const size_t from = k * options_.page_rows;
        const size_t to = std::min(job.rows.size(), from + options_.page_rows);
        if (from < to) doc["rows"] = Value(std::vector<Value>(job.rows.begin() + from, job.rows.begin() + to));
        if (to < job.rows.size()) doc["pageToken"] = "page-" + std::to_string(k + 1);
        doc["cacheHit"] = false;
        return doc;
    };
    // Carries no schema or rows; the client needs the job id and location from it to ask
    // getQueryResults.
    auto running = [](const Job& job, const char* kind) {
        Value doc = Value::object({{"kind", kind}});
        doc["jobReference"] = {{"projectId", job.project}, {"jobId", job.id}, {"location", job.location}};
        doc["jobComplete"] = false;
        return doc;
    };

    server.Post(R"(/bigquery/v2/projects/([^/]+)/queries)", [this, admit, project_of, page, running](
                                                                const httplib::Request& req, httplib::Response& res) {
        if (!admit(req, res)) return;
        const std::string* conninfo = project_of(req, res);
        if (!conninfo) return;
        // The failure is taken once here. A plain one answers before any SQL runs; one marked
        // after waits until the job is stored, so a retry with the same request id finds that job
        // instead of running the SQL again.
        const std::optional<PeerFault> fault = faults_.next("query");
        if (fault && !fault->after) return answer_fault(res, *fault);
        Value body;
        try {
            body = Value::parse(req.body);
        } catch (const std::exception&) {
            return reply_error(res, 400, "INVALID_ARGUMENT", "parseError", "Parse Error");
        }
        // The same request id again: the job of its first arrival, its SQL not run twice.
        const std::string request_id = body.value("requestId", "");
        if (!request_id.empty()) {
            std::shared_ptr<Job> known;
            {
                std::lock_guard lock(mutex_);
                const auto it = by_request_id_.find(request_id);
                if (it != by_request_id_.end()) known = it->second;
            }
            if (known) {
                if (fault) return answer_fault(res, *fault);
                // The lookup above used its own scope because mutex_ is not recursive. It is taken
                // again here since getQueryResults may be changing delayed and polls.
                std::lock_guard lock(mutex_);
                const Value doc = known->delayed || known->error ? running(*known, "bigquery#queryResponse")
                                                                 : page(*known, 0, "bigquery#queryResponse");
                return res.set_content(doc.dump(), "application/json; charset=UTF-8");
            }
        }
        // The flag counts as true when absent, so a client must send false explicitly.
        if (body.value("useLegacySql", true))
            return reply_error(res, 400, "INVALID_ARGUMENT", "invalidQuery", "Peer speaks GoogleSQL only");
        // Both lists keep the same order: number_named() turns a name's place into $n, and the
        // value at that place is bound to it.
        std::vector<std::string> names, values;
        if (body.contains("queryParameters")) {
            if (to_upper(body.value("parameterMode", "")) != "NAMED")  // Google reads it in any case
                return reply_error(res, 400, "INVALID_ARGUMENT", "invalid", "Unsupported parameter mode");
            for (const Value& p : body["queryParameters"]) {
                if (p.at("parameterType").value("type", "") != "STRING")
                    return reply_error(res, 400, "INVALID_ARGUMENT", "invalid", "Peer binds STRING parameters only");
                names.push_back(p.value("name", ""));
                values.push_back(p.at("parameterValue").value("value", ""));
            }
        }
        // Paths come first, which removes the backquotes; number_named() knows only single and
        // double quotes.
        std::string sql = unquote_paths(body.value("query", ""), options_);
        if (const auto unknown = number_named(sql, names))
            return reply_error(res, 400, "INVALID_ARGUMENT", "invalidQuery",
                               "Query parameter '" + *unknown + "' not found at [1:1]");
        // Literals read as GoogleSQL reads them: a backslash escapes the next character.
        const PgOutcome outcome =
            run_pg(*conninfo, sql, values,
                   "SET TIME ZONE 'UTC'; SET standard_conforming_strings = off; SET escape_string_warning = off");
        // A failing statement leaves no job behind, so it is not counted and its request id is not
        // remembered; sending it again runs it again.
        if (outcome.error) {
            // PostgreSQL's states for an undefined table and an invalid schema name.
            if (outcome.sqlstate == "42P01" || outcome.sqlstate == "3F000")
                return reply_error(res, 404, "NOT_FOUND", "notFound", "Not found: " + *outcome.error);
            return reply_error(res, 400, "INVALID_ARGUMENT", "invalidQuery", *outcome.error);
        }
        const bool int64_timestamps =
            body.contains("formatOptions") && body["formatOptions"].value("useInt64Timestamp", false);
        // No lock is needed while the job is filled, since no other thread can reach it before it
        // enters the maps.
        auto job = std::make_shared<Job>();
        job->project = req.matches[1];
        const auto located = options_.locations.find(job->project);
        job->location = located == options_.locations.end() ? "US" : located->second;
        std::vector<std::string> types;
        for (const PgColumn& c : outcome.columns) {
            types.push_back(bigquery_type(c.oid));
            job->fields.push_back({{"name", as_written(sql, c.name)}, {"type", types.back()}, {"mode", "NULLABLE"}});
        }
        // Cells are matched to types by position. A NULL keeps its place in the row with an empty
        // Value, so the cells stay in line with the fields.
        for (const auto& row : outcome.rows) {
            Value cells = Value::array();
            for (size_t c = 0; c < row.size(); ++c)
                cells.push_back(Value::object(
                    {{"v", row[c] ? Value(bigquery_value(types[c], *row[c], int64_timestamps)) : Value()}}));
            job->rows.push_back(Value::object({{"f", cells}}));
        }
        // Held to the end of the handler, so that two queries running at once cannot take the same
        // job number, delay or pending error.
        std::lock_guard lock(mutex_);
        ++queries_run_;
        job->id = "job_peer_" + std::to_string(next_job_++);
        job->delayed = delay_ > 0;
        if (delay_ > 0) {
            --delay_;
            job->polls = delay_polls_;
        }
        // The pending error moves to this one job and is cleared, so the next query is unaffected.
        job->error = job_error_;
        job_error_.reset();
        jobs_[job->id] = job;
        if (!request_id.empty()) by_request_id_[request_id] = job;
        if (fault) return answer_fault(res, *fault);
        // A job that will fail first answers as still running, because its error is told only by
        // getQueryResults.
        const Value doc = job->delayed || job->error ? running(*job, "bigquery#queryResponse")
                                                     : page(*job, 0, "bigquery#queryResponse");
        res.set_content(doc.dump(), "application/json; charset=UTF-8");
    });

    server.Get(R"(/bigquery/v2/projects/([^/]+)/queries/([^/]+))",
               [this, admit, page, running](const httplib::Request& req, httplib::Response& res) {
                   if (!admit(req, res)) return;
                   if (const auto fault = faults_.next("results")) return answer_fault(res, *fault);
                   std::shared_ptr<Job> job;
                   // Held until the reply is written, since polls and delayed are read and changed
                   // here.
                   std::unique_lock lock(mutex_);
                   const auto it = jobs_.find(req.matches[2]);
                   if (it != jobs_.end()) job = it->second;
                   // A job outside the US is found only in its own location.
                   const std::string location = req.has_param("location") ? req.get_param_value("location") : "US";
                   if (!job || job->project != req.matches[1] || to_upper(location) != to_upper(job->location))
                       return reply_error(res, 404, "NOT_FOUND", "notFound",
                                          "Not found: Job " + std::string(req.matches[1]) + ":" +
                                              std::string(req.matches[2]));
                   // With polls at 2, two calls answer running and the third goes on. A negative
                   // number is never counted down, so it never reaches 0. This comes before the
                   // error check, so a job both delayed and failing uses up its polls first.
                   if (job->delayed && job->polls != 0) {
                       if (job->polls > 0) --job->polls;
                       return res.set_content(running(*job, "bigquery#getQueryResultsResponse").dump(),
                                              "application/json; charset=UTF-8");
                   }
                   job->delayed = false;  // it has finished meanwhile
                   if (job->error)
                       return reply_error(res, 400, "INVALID_ARGUMENT", job->error->first, job->error->second);
                   // Without a token the first page is meant; page-3 stands for index 3, as the
                   // page helper wrote it.
                   size_t k = 0;
                   if (req.has_param("pageToken")) {
                       const std::string token = req.get_param_value("pageToken");
                       if (!token.starts_with("page-"))
                           return reply_error(res, 400, "INVALID_ARGUMENT", "invalid", "Invalid page token");
                       k = std::stoul(token.substr(5));
                   }
                   res.set_content(page(*job, k, "bigquery#getQueryResultsResponse").dump(),
                                   "application/json; charset=UTF-8");
               });

    // The failures of a bad day on request of a client that only speaks HTTP (the official-client checks):
    // {"route": ..., "faults": [{"status", "reason", "message"}]} queues failures (status 0: a reset),
    // {"delay": count, "polls": n} slows the next queries.
    server.Post("/_peer/control", [this](const httplib::Request& req, httplib::Response& res) {
        // This route does not call admit, so it needs no token and does not appear in requests().
        const Value body = Value::parse(req.body);
        if (body.contains("route"))
            for (const Value& f : body.at("faults"))
                faults_.add(body["route"], {f.value("status", 0) ? bigquery_fault(f.value("status", 0), f.value("reason", ""),
                                                                                   f.value("message", ""))
                                                                   : PeerFault{}});
        // With polls left at 0, the query itself answers running and the first getQueryResults
        // call already has the outcome.
        if (body.contains("delay")) delay_next_queries(body["delay"], body.value("polls", 0));
        res.set_content("{}", "application/json");
    });

    // Comes last, so no request can arrive before its handler exists.
    listener_.start();
}

// The listener has to stop first: mutex_, the maps and the fault plan are declared after it and so
// are destroyed before it, while a running handler would still use them.
BigQueryPeer::~BigQueryPeer() { listener_.stop(); }

// Replaces what is left of an earlier delay instead of adding to it.
void BigQueryPeer::delay_next_queries(int count, int polls) {
    std::lock_guard lock(mutex_);
    delay_ = count;
    delay_polls_ = polls;
}

// Holds one error at a time; a second call before the next successful query replaces the first.
void BigQueryPeer::fail_next_job(const std::string& reason, const std::string& message) {
    std::lock_guard lock(mutex_);
    job_error_ = {reason, message};
}

int BigQueryPeer::queries_run() const {
    std::lock_guard lock(mutex_);
    return queries_run_;
}

// The count in tokens_issued_ is kept, so a test can see that a client fetched a new token
// afterwards.
void BigQueryPeer::revoke_tokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

int BigQueryPeer::tokens_issued() const {
    std::lock_guard lock(mutex_);
    return tokens_issued_;
}

// Returns a copy made under the lock, since handlers may append while the caller reads.
std::vector<BigQueryPeerRequest> BigQueryPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace qv::peers
