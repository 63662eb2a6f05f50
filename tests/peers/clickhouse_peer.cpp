/*
 * Relays HTTP requests to an upstream ClickHouse server, rewriting the SQL on the way and
 * recording both forms. The rewrite fills in the parameters, drops the log_comment setting, and
 * replaces ILIKE and GROUPING SETS by plainer SQL. The constructor binds a free local port and
 * runs the listener on its own thread, which the destructor stops and joins. Handlers append to
 * the query list under mutex_, and queries() copies it under the same lock.
 */
#include "peers/clickhouse_peer.h"

#include "common/regex.h"
#include "common/text.h"
#include "connectors/http_client.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace qv::peers {

namespace {

// A value in ClickHouse's escaped text form, as the server reads param_ values.
std::string unescape_param(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (const char c = v[++i]) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        // Any other escaped character stands for itself, which covers the backslash and the quote.
        default: out += c;
        }
    }
    return out;
}

// Writes a string literal with backslash escapes, so it's becomes 'it\'s'. The literal patterns
// used on the SQL later rely on this form.
std::string quote(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// Empty parts are dropped, so the set () gives no keys at all, which stands for the grand total.
std::vector<std::string> split_keys(std::string_view text) {
    std::vector<std::string> keys;
    for (const auto& part : split(text, ",")) {
        const std::string_view key = strip(part);
        if (!key.empty()) keys.emplace_back(key);
    }
    return keys;
}

// One grouped query of the SQL assembly, "(SELECT [DISTINCT] <list> FROM (<inner>) as <alias> GROUP BY GROUPING
// SETS (<sets>) LIMIT <n>", as a UNION ALL of one GROUP BY per set. In each branch grouping(k) becomes 1 or 0, and
// a key outside the set is read through any(k) (the rolled-up rows show "[All]" in its place anyway).
std::string expand_grouping_sets(const std::string& sql) {
    // The pattern depends on the line breaks of the assembled SQL; a query laid out differently
    // passes through unchanged. The match ends at the limit's number, leaving the closing
    // parenthesis in the surrounding text.
    static const Regex grouped(
        R"(\(SELECT( DISTINCT)?[ ]*\n((?:(?!SELECT)[\s\S])*?)\n\s*FROM \(([\s\S]*?)\n\s*\) as (\w+)\n\s*GROUP BY GROUPING SETS \(([\s\S]*?)\n\s*\)\n\s*LIMIT (\d+))");
    static const Regex set(R"(\(([^()]*)\))");
    static const Regex grouping_call(R"(grouping\((\w+)\))", {.caseless = true});
    return grouped.replace(sql, [&](const RegexMatch& m) {
        const std::string distinct(m.group(1)), list(m.group(2)), inner(m.group(3)), alias(m.group(4));
        std::vector<std::vector<std::string>> sets;
        // The union of the keys in order of first appearance; a key found here but not in a
        // branch's set is a rolled-up one.
        std::vector<std::string> all_keys;
        for (const auto& s : set.find_all(m.group(5))) {
            sets.push_back(split_keys(s.group(1)));
            for (const auto& k : sets.back())
                if (std::find(all_keys.begin(), all_keys.end(), k) == all_keys.end()) all_keys.push_back(k);
        }
        // DISTINCT moves to the outer SELECT, so that duplicates are removed across the branches
        // too.
        std::string out = "(SELECT" + distinct + " * FROM (";
        for (size_t i = 0; i < sets.size(); ++i) {
            const auto& keys = sets[i];
            auto in_set = [&](std::string_view k) {
                return std::find(keys.begin(), keys.end(), k) != keys.end();
            };
            // For the sets (a, b) and (a), the second branch gets grouping(b) as 1 and b as
            // any(b). The grouping calls must go first, or the key inside them would be wrapped as
            // well and no longer match.
            std::string branch = grouping_call.replace(
                list, [&](const RegexMatch& g) { return std::string(in_set(g.group(1)) ? "0" : "1"); });
            for (const auto& k : all_keys)
                if (!in_set(k))
                    branch = Regex("\\b" + Regex::escape(k) + "\\b").replace(branch, "any(" + k + ")");
            out += (i ? "\nUNION ALL\n" : "") + std::string("SELECT ") + branch + "\nFROM (" + inner +
                   "\n) as " + alias;
            // The empty set gets no GROUP BY, so its aggregates run over the whole inner query.
            if (!keys.empty()) out += "\nGROUP BY " + join(keys, ", ");
        }
        return out + "\n) LIMIT " + std::string(m.group(6));
    });
}

//! `x ILIKE 'p'` as `lower(x) LIKE lower('p')`, where x is a literal, a name or a call (nested calls and
//! literals inside included), as the dialect writes a member search over a converted level.
std::string rewrite_ilike(const std::string& sql) {
    static const Regex ilike(R"(\s+ILIKE\s+('(?:[^'\\]|\\.)*'))");
    std::string out;
    // End of the input copied so far; text between two matches is carried over as it stands.
    std::size_t done = 0;
    for (const RegexMatch& m : ilike.find_all(sql)) {
        // The operand ends where the match begins; walk back over it.
        std::size_t start = m.start();
        // Finds the opening quote of a literal, passing over quotes that a backslash escapes.
        auto skip_back_literal = [&](std::size_t i) { // i is at the closing quote
            while (i > 0) {
                --i;
                if (sql[i] == '\'' && (i == 0 || sql[i - 1] != '\\')) return i;
            }
            return i;
        };
        if (start > 0 && sql[start - 1] == '\'') {
            start = skip_back_literal(start - 1);
        } else {
            // Walks back to the matching parenthesis, jumping over literals so that a parenthesis
            // inside one is not counted. For toString(f(x, ')')) ILIKE 'a%' the operand is the
            // whole call.
            if (start > 0 && sql[start - 1] == ')') {
                int depth = 0;
                std::size_t i = start;
                while (i > 0) {
                    --i;
                    if (sql[i] == '\'') i = skip_back_literal(i);
                    else if (sql[i] == ')') ++depth;
                    else if (sql[i] == '(' && --depth == 0) break;
                }
                start = i;
            }
            // Takes in the function's name, or a plain column with its dotted prefix.
            while (start > 0 && (std::isalnum(static_cast<unsigned char>(sql[start - 1])) || sql[start - 1] == '_' ||
                                 sql[start - 1] == '.'))
                --start;
        }
        out += sql.substr(done, start - done);
        out += "lower(" + sql.substr(start, m.start() - start) + ") LIKE lower(" + std::string(m.group(1)) + ")";
        done = m.end();
    }
    return out + sql.substr(done);
}

} // namespace

std::string ClickHousePeer::rewrite(const std::string& sql,
                                    const std::multimap<std::string, std::string>& params) {
    static const Regex placeholder(R"(\{(\w+):([A-Za-z0-9_]+(?:\([^)]*\))?)\})");
    static const Regex log_comment(R"(,\s*log_comment\s*=\s*'(?:[^'\\]|\\.)*')");
    std::string out = placeholder.replace(sql, [&](const RegexMatch& m) {
        const auto it = params.find("param_" + std::string(m.group(1)));
        // A placeholder without a parameter stays, and the upstream server deals with it.
        if (it == params.end()) return std::string(m.group(0));
        const std::string value = unescape_param(it->second);
        // String values become literals and others go in bare: 42 for {n:UInt32} stays 42.
        return m.group(2).starts_with("String") ? quote(value) : value;
    });
    // The comma before the setting goes with it, so SETTINGS a = 1, log_comment = 'x' becomes
    // SETTINGS a = 1.
    out = log_comment.replace(out, "");
    // Must follow the parameters, because only an ILIKE with a literal pattern is recognised.
    out = rewrite_ilike(out);
    return expand_grouping_sets(out);
}

ClickHousePeer::ClickHousePeer(std::string upstream_host, int upstream_port, std::optional<TestCert> cert)
    : upstream_host_(std::move(upstream_host))
    , upstream_port_(upstream_port) {
    if (cert)
        server_ = std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str());
    else
        server_ = std::make_unique<httplib::Server>();
    if (!server_->is_valid()) throw std::runtime_error("ClickHouse peer: cannot set up the listener");

    auto forward = [this](const httplib::Request& req, httplib::Response& res) {
        httplib::Client upstream(upstream_host_, upstream_port_);
        upstream.set_read_timeout(std::chrono::seconds(600));
        httplib::Headers headers;
        for (const char* name : {"X-ClickHouse-User", "X-ClickHouse-Key", "Authorization", "Content-Type"})
            if (req.has_header(name)) headers.emplace(name, req.get_header_value(name));
        std::string query;
        std::map<std::string, std::string> received;
        std::string sql = req.body;
        // SQL from the URL comes first and the body follows on a new line, so a statement and its
        // data may arrive separately.
        if (req.has_param("query")) sql = req.get_param_value("query") + (sql.empty() ? "" : "\n" + sql);
        for (const auto& [name, value] : req.params) {
            received[name] = value;
            // These are already worked into the SQL, which travels as the body, so they are not
            // sent again.
            if (name.starts_with("param_") || name == "query") continue;
            query += (query.empty() ? "?" : "&") + url_encode(name) + "=" + url_encode(value);
        }
        const std::string forwarded = rewrite(sql, req.params);
        {
            // Recorded before forwarding, so a query shows up even when the upstream fails. The
            // lock is released before the slow call.
            std::lock_guard lock(mutex_);
            queries_.push_back({sql, forwarded, received});
        }
        auto reply = req.method == "GET" && req.path == "/ping"
                         ? upstream.Get("/ping", headers)
                         : upstream.Post("/" + query, headers, forwarded, "text/plain; charset=utf-8");
        // Covers only a missing reply; an error status from the upstream is passed on below with
        // its body.
        if (!reply) {
            res.status = 502;
            res.set_content("ClickHouse peer: the real server did not answer: " +
                                httplib::to_string(reply.error()),
                            "text/plain");
            return;
        }
        res.status = reply->status;
        res.set_content(reply->body, reply->get_header_value("Content-Type").empty()
                                         ? "text/plain"
                                         : reply->get_header_value("Content-Type").c_str());
    };
    server_->Post("/", forward);
    server_->Get("/ping", forward);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("ClickHouse peer: cannot bind a port");
    // Listening blocks, hence the thread; the port was bound before, so port_ is already known.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to about five seconds for the listener to run.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ClickHousePeer::~ClickHousePeer() {
    // Stopping makes the listen call return, without which the join would wait for ever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<ForwardedQuery> ClickHousePeer::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

} // namespace qv::peers
