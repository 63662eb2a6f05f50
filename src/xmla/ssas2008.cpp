#include "xmla/ssas2008.h"

#include "common/clock.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/xml_escape.h"
#include "xmla/request_xml.h"
#include "xmla/xml_templates.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

//! Whether a header command is present: its element holds a value (text, attributes or children).
bool has_command(const Value& header, std::string_view name) {
    const Value* v = find_element(header, name);
    return v != nullptr && !v->is_null();
}

//! No reply for the request, which the HTTP layer answers with a bare server error: the log says why.
std::nullopt_t no_reply(const std::string& why) {
    logger().warn("Request answered with no reply: {}", log_escape(why));
    return std::nullopt;
}

} // namespace

SSAS2008::SSAS2008(std::unique_ptr<DbConnector> db, CacheApp cache_app, std::string user_name,
                   Value user_groups, Value app_config, SqliteCacheBase* store)
    : _db(std::move(db))
    , cache_app(std::move(cache_app))
    , user_name(std::move(user_name))
    , user_groups(std::move(user_groups))
    , app_config(std::move(app_config))
    , today([] { return format_local_now("%Y-%m-%d"); })
    , make_session_id([] { return new_session_id(); })
    , store_(store) {
    if (this->app_config.is_object() && this->app_config.contains("CONVERT_FIELDS_TO_STRING"))
        convert_fields_to_string = truthy(this->app_config["CONVERT_FIELDS_TO_STRING"]);
}

std::optional<std::string> SSAS2008::get_response(const std::string& request_data) {
    try {
        return answer(request_data);
    } catch (const ConnectionError&) {
        throw; // the request entry answers it as it answers a connector it cannot make
    } catch (const SyntaxProblem& e) {
        return _definition_syntax_error(e.syntax_problem_list);
    } catch (const OlapError& e) {
        return error_reply(e.what());
    } catch (const std::exception& e) {
        return generic_failure(e.what());
    }
}

std::optional<std::string> SSAS2008::answer(const std::string& request_data) {
    const Value tree = parse_request_tree(request_data);
    const Value& envelope = require_element(tree, "soap:Envelope");
    const Value& body = require_element(envelope, "soap:Body");
    const Value& header = require_element(envelope, "soap:Header");
    date_modified = today();

    if (!header.is_null()) {
        if (has_command(header, "BeginGetSessionToken"))
            return _get_xml_template(1);
        if (has_command(header, "BeginSession"))
            return begin_session();
        if (has_command(header, "EndSession")) {
            cache_app.remove();
            return _get_xml_template(35);
        }
    }
    if (body.is_null() || !body.is_object())
        return no_reply("the SOAP Body is empty");

    std::string why; // the first reason the body goes unanswered
    if (const Value* discover_element = find_element(body, "Discover")) {
        if (discover_element->is_null())
            throw RequestLookupError("'RequestType'"); // an empty Discover names no request type
        if (const Value* type = find_element(*discover_element, "RequestType")) {
            if (auto reply = discover(*discover_element, request_data))
                return reply;
            why = "no answer to Discover request type " + (type->is_string() ? type->get<std::string>()
                                                                                : type->dump());
        } else {
            why = "Discover without RequestType";
        }
    }
    if (const Value* execute = find_element(body, "Execute")) {
        const Value& command = require_element(*execute, "Command");
        if (find_element(command, "Cancel") || find_element(command, "Statement"))
            return execute_command(*execute);
        if (why.empty())
            why = "Execute without Cancel or Statement";
    }
    return no_reply(why.empty() ? "the SOAP Body holds neither Discover nor Execute" : why);
}

std::string SSAS2008::begin_session() {
    // Sessions left unused past the idle limit end here, where new ones begin, so they do not pile up.
    (store_ ? *store_ : _get_backend()).drop_idle_sessions(session_idle_limit(app_config));
    const std::string id = make_session_id();
    CacheApp session = open_record(id);
    session.mark_xmla_session();
    for (const char* key : {"credentials_db", "user_name", "user_groups", "cache_create_time", "login_kind"})
        session.set_cache(key, cache_app.get_cache(key));
    cache_app.del_cache();
    return fill_template(_get_xml_template(2), {{"{SessionID}", id}});
}

CacheApp SSAS2008::open_record(const std::string& session_id) const {
    return store_ ? CacheApp(session_id, *store_) : CacheApp(session_id);
}

std::string SSAS2008::generic_failure(const std::string& text) {
    std::vector<Issue> issues;
    try {
        if (!cube_definition) {
            if (!catalog || !olap)
                return error_reply(text);
            load_cube_definition(*catalog, *olap);
        }
        issues = issues_from_value(get_or_none(cube_definition->definition(), "syntax_problem_list"));
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception&) {
        return error_reply(text);
    }
    const std::string message = "error:  " + text;
    // Logged also when the reply lists the script's issues instead, so the real cause stays in the log.
    logger().error("{}", log_escape(message));
    // Only an error in the script can explain a failure; warnings alone would hide the real cause.
    const bool script_has_errors =
        std::any_of(issues.begin(), issues.end(), [](const Issue& i) { return i.severity == "ERROR"; });
    if (script_has_errors) {
        try {
            return _definition_syntax_error(issues);
        } catch (const std::exception&) {
            return error_reply(text);
        }
    }
    return error_reply(message);
}

std::string SSAS2008::_definition_syntax_error(const std::vector<Issue>& syntax_problem_list) const {
    std::string message = "There are syntax problems in the cube definition.\n";
    for (const auto& issue : syntax_problem_list) {
        if (issue.line)
            message += "Line " + std::to_string(*issue.line) + ": ";
        message += issue.message + ".\n";
    }
    return error_reply(message);
}

std::string SSAS2008::_escaping_xml(std::string_view item) { return escaping_xml(item); }

std::string SSAS2008::escaping_sql(std::string_view item) const {
    const std::string literal = _db->dialect().quote_literal(item);
    if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'')
        throw std::logic_error("connector literal is not a quoted text: " + literal);
    return literal.substr(1, literal.size() - 2);
}

const std::string& SSAS2008::_get_xml_template(int number_file) {
    return xml_template(number_file);
}

std::string SSAS2008::error_reply(std::string_view message) {
    return fill_template(_get_xml_template(72), {{"{Message}", _escaping_xml(message)}});
}

} // namespace qv
