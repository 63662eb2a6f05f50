#include "xmla/olap.h"

#include "cache/cache.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utils.h"
#include "connectors/connector.h"
#include "qvtest/recorder.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"

#include <cstdlib>

namespace qv {

namespace {

//! Whether a CREDENTIAL_DB key names a secret whose value must never reach a client or the log.
bool secret_key(std::string_view key) {
    const std::string k = to_lower(key);
    for (const char* word : {"password", "secret", "token", "private_key", "passphrase"})
        if (k.find(word) != std::string::npos)
            return true;
    return false;
}

//! `text` with every secret value of the credentials replaced by "***".
std::string without_secrets(std::string text, const Value& credentials) {
    if (!credentials.is_object())
        return text;
    for (auto it = credentials.begin(); it != credentials.end(); ++it) {
        if (!it.value().is_string() || !secret_key(it.key()))
            continue;
        const std::string& secret = it.value().get_ref<const std::string&>();
        if (!secret.empty())
            text = replace_all(text, secret, "***");
    }
    return text;
}

//! With QUORVAN_RECORD naming a recording, the recorder of this request, its proxy put in place of the
//! engine's connector. A recorder that cannot be set up is logged and the request goes unrecorded.
void start_recording(std::optional<Recorder>& recorder, SSAS2008& engine, const std::string& server_db,
                     const Value& app_config, const std::string& user_name, const Value& user_groups) {
    const char* name = std::getenv("QUORVAN_RECORD");
    if (!name || !*name)
        return;
    try {
        recorder.emplace(name, server_db, app_config, user_name, user_groups);
        engine._db = recorder->wrap(std::move(engine._db));
    } catch (const std::exception& e) {
        recorder.reset();
        logger().error("QUORVAN_RECORD setup failed: {}", log_escape(e.what()));
    }
}

std::string text_or_empty(const Value& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> answer(CacheApp cache_app, const Value& app_config, std::string_view body,
                                  SqliteCacheBase* store) {
    const std::string user_name = text_or_empty(cache_app.get_cache("user_name"));
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        // A browser opening the address sends no body: nothing to answer, and the log says why.
        logger().warn("Empty request body from {}: this address answers XMLA requests (SOAP over HTTP, as "
                         "Excel sends them), not a browser's page request",
                         log_escape(user_name));
        return std::nullopt;
    }
    const Value user_groups = cache_app.get_cache("user_groups");
    const std::string server_db = app_config.at("SERVER_DB").get<std::string>();
    const Value& credentials = get_or_none(app_config, "CREDENTIAL_DB");

    // Unusable settings fail here; an engine that cannot be reached fails when the request first needs it
    // (the connector connects lazily). Both get the same reply, neither is dumped as "res".
    auto connection_error = [&](const std::exception& e) {
        const std::string text = without_secrets(e.what(), credentials);
        logger().error("{}", log_escape(text));
        return SSAS2008::error_reply("Error connecting to " + server_db + ": " + text);
    };
    std::unique_ptr<DbConnector> db;
    try {
        db = make_connector(server_db, credentials, truthy(get_or_none(app_config, "WRITE_LOG")));
    } catch (const std::exception& e) {
        return connection_error(e);
    }
    if (!db)
        return SSAS2008::error_reply("Unsupported SERVER_DB: " + server_db);

    std::optional<Recorder> recorder; // outlives the engine, whose connector may be its proxy
    SSAS2008 engine(std::move(db), std::move(cache_app), user_name, user_groups, app_config, store);
    const std::string request_data = pretty_print_request(body);
    const bool write_dumps = truthy(app_config.at("WRITE_LOG"));
    if (write_dumps)
        write_log("req", request_data, true, "str", user_name);
    start_recording(recorder, engine, server_db, app_config, user_name, user_groups);

    std::optional<std::string> reply;
    try {
        reply = engine.get_response(request_data);
    } catch (const ConnectionError& e) {
        return connection_error(e);
    }
    if (write_dumps && reply)
        write_log("res", *reply, true, "str", user_name);
    if (recorder) {
        try {
            recorder->dump(request_data, reply);
        } catch (const std::exception& e) {
            logger().error("QUORVAN_RECORD dump failed: {}", log_escape(e.what()));
        }
    }
    return reply;
}

} // namespace

std::optional<std::string> olap_request(const std::string& session_id, const Value& app_config,
                                        std::string_view body) {
    return answer(CacheApp(session_id), app_config, body, nullptr);
}

std::optional<std::string> olap_request(const std::string& session_id, const Value& app_config,
                                        std::string_view body, SqliteCacheBase& store) {
    return answer(CacheApp(session_id, store), app_config, body, &store);
}

} // namespace qv
