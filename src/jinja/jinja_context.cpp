/*
 * Gives templates a read-only view of a nested map, prints maps for debugging, and builds an empty
 * default map. Attribute and item access, get, items and values all end in resolve_key, which
 * wraps a reached map in a new ContextNS and hands back other values by reference. Views hold
 * pointers into one backing map, so that map must stay alive and in place; a shared owner, passed
 * from view to view, does this for the default context. The dumps read the raw map instead, so an
 * absent key there does not raise an error, except in the root path of a tree dump.
 */
#include "jinja/jinja_context.h"

#include "common/text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace qv {

using jinja::Val;

namespace {

//! The text form of a key, as it extends a path and as it is looked up (numbers by their decimal text).
std::string key_text(const Val& key) { return jinja::to_str(key); }

// Size used in the text form of the root view: elements of a map or list, characters of a string.
// Null, numbers and booleans count as 0, so no type check is needed before the call.
std::size_t entries(const Value& v) {
    if (v.is_object() || v.is_array()) return v.size();
    if (v.is_string()) return char_count(v.get_ref<const std::string&>());
    return 0;
}

const Value& member(const Value& m, std::string_view key) { return get_or_none(m, key); }

} // namespace

// --- ContextNS -----------------------------------------------------------------------------------------

ContextNS::ContextNS(const Value& data, std::string path, std::optional<std::string> label)
    : d_(&data), path_(std::move(path)), label_(std::move(label)) {}

// The path copied here is the root's, not the parent's full path, and root_ is passed down
// unchanged from the first nesting on. For context.cube.fields both nested views hold "context"
// and the root's map. The owner is shared too, so a nested view can outlive the root view of an
// owned map. The label stays unset.
ContextNS::ContextNS(const Value& data, const ContextNS& parent)
    : d_(&data), path_(parent.path_), root_(parent.root_ ? parent.root_ : parent.d_), owner_(parent.owner_) {}

namespace {

//! Appends the keys that lead from `m` to the map `target` (maps only: views are made of maps in maps).
bool keys_to(const Value& m, const Value* target, std::string& path) {
    // Depth-first search that compares addresses, not contents, so two maps with equal entries are
    // still told apart.
    if (!m.is_object()) return false;
    for (auto it = m.begin(); it != m.end(); ++it) {
        const std::size_t size = path.size();
        path.append(1, '.').append(it.key());
        if (&*it == target || keys_to(*it, target, path)) return true;
        // Undoes a branch that did not hold the target. From "context", trying cube makes
        // "context.cube"; on failure the text is cut back to its first 7 characters before the
        // next key is appended.
        path.resize(size);
    }
    return false;
}

} // namespace

std::string ContextNS::path() const {
    // A nested view keeps no path of its own (views are made at every access, paths are read for messages
    // only): it is found in the root's map.
    std::string p = path_;
    // If the target is not found, p is still the root's path, because each failed branch restores
    // it.
    if (root_) keys_to(*root_, d_, p);
    return p;
}

Val ContextNS::_resolve(const Val& key) const {
    if (key.is_str()) return resolve_key(key.as_str());
    return resolve_key(key_text(key));
}

Val ContextNS::resolve_key(std::string_view k) const {
    if (const Value* found = jinja::find_key(*d_, k)) {
        const Value& v = *found;
        // a nested view names its key as the map holds it: it may outlive the text it was asked with
        if (!v.is_object()) return Val::ref(v, owner_);
        // Only maps become views. The new view takes root and owner from this one, so its path can
        // be worked out later from its address alone.
        return Val::make_object<ContextNS>(v, *this);
    }
    std::string available;
    if (d_->is_object())
        for (auto it = d_->begin(); it != d_->end(); ++it) {
            if (!available.empty()) available += ", ";
            available += it.key();
        }
    // Reached for an empty map and also when the view's value is not a map, as no keys are
    // collected then.
    if (available.empty()) available = "<empty>";
    throw ContextError(fmt::format("unknown context key '{}.{}'; available: {}", path(), k, available));
}

std::optional<Val> ContextNS::attr(std::string_view name) const {
    // The view's own operations come first; a key of the same name is reached by item access.
    bool is_operation = false;
    // An operation hides a key of the same name only here: context.items is the function, while
    // context['items'] looks up the key.
    switch (name.size()) { // keys, items, values, get, as_dict: one comparison at most
    case 3: is_operation = name == "get"; break;
    case 4: is_operation = name == "keys"; break;
    case 5: is_operation = name == "items"; break;
    case 6: is_operation = name == "values"; break;
    case 7: is_operation = name == "as_dict"; break;
    default: break;
    }
    if (is_operation) return operation(name);
    // Names with a leading underscore are the view's internals, never keys: a missing attribute (the
    // engine then tries the name as an item, which ends in _resolve).
    if (!name.empty() && name[0] == '_') return std::nullopt;
    // An unknown name throws here instead of returning nullopt, so the engine gets no chance to
    // treat it as merely undefined.
    return resolve_key(name);
}

Val ContextNS::operation(std::string_view name) const {
    std::shared_ptr<const ContextNS> self = weak_from_this().lock();
    if (!self) { // a view not held by a shared_ptr: the operations get a copy
        // The copy reads the same map but becomes a root of its own: it stores the full path
        // worked out now and has no root_. The owner must be set by hand since this constructor
        // does not take it.
        auto copy = std::make_shared<ContextNS>(*d_, path(), label_);
        copy->owner_ = owner_;
        self = std::move(copy);
    }
    // Each function captures self by value, so it keeps the view alive even when a template stores
    // the function and calls it later.
    if (name == "keys")
        return Val::function(jinja::make_function("keys", [self](jinja::CallArgs& a) {
            jinja::check_args(a, "keys", 0, {});
            return Val::list(self->keys_list(), jinja::SeqKind::DictKeys);
        }));
    if (name == "items")
        return Val::function(jinja::make_function("items", [self](jinja::CallArgs& a) {
            jinja::check_args(a, "items", 0, {});
            jinja::ValList out;
            // Values go through _resolve, so a map inside a pair arrives as a view with the same
            // strict lookup as direct access.
            for (const auto& k : self->keys_list()) out.push_back(Val::list({k, self->_resolve(k)}, jinja::SeqKind::Tuple));
            return Val::list(std::move(out));
        }));
    if (name == "values")
        return Val::function(jinja::make_function("values", [self](jinja::CallArgs& a) {
            jinja::check_args(a, "values", 0, {});
            jinja::ValList out;
            for (const auto& k : self->keys_list()) out.push_back(self->_resolve(k));
            return Val::list(std::move(out));
        }));
    if (name == "get")
        return Val::function(jinja::make_function("get", [self](jinja::CallArgs& a) {
            jinja::check_args(a, "get", 2, {"key", "default"});
            const Val* key = jinja::arg(a, 0, "key");
            if (!key) throw jinja::TemplateRuntimeError("get() missing required argument 'key'");
            const Val* dflt = jinja::arg(a, 1, "default");
            // contains always returns a filled optional, so the dereference is valid. A key that
            // is present with a null value yields that null; the default is used only when the key
            // is absent.
            if (*self->contains(*key)) return self->_resolve(*key);
            return dflt ? *dflt : Val::none();
        }));
    return Val::function(jinja::make_function("as_dict", [self](jinja::CallArgs& a) {
        jinja::check_args(a, "as_dict", 0, {});
        // Hands out the map itself, not a view, together with the owner that keeps a default
        // context's map alive.
        return Val::ref(self->as_dict(), self->owner_);
    }));
}

// Iterating a view gives its keys, as with a Python dict.
std::optional<jinja::ValList> ContextNS::iterate() const { return keys_list(); }

jinja::ValList ContextNS::keys_list() const {
    jinja::ValList keys;
    if (d_->is_object()) {
        keys.reserve(d_->size());
        for (auto it = d_->begin(); it != d_->end(); ++it) keys.push_back(Val::str(it.key()));
    }
    return keys;
}

std::optional<bool> ContextNS::contains(const Val& key) const {
    // Uses the same key text as _resolve, so the two agree on non-string keys: the number 1 finds
    // the key "1".
    return d_->is_object() && d_->contains(key_text(key));
}

std::string ContextNS::str() const {
    const Value& d = *d_;
    // The detailed form is for a root view that has all three keys. They are tested first because
    // operator[] on a const map requires the key to exist.
    if (!root_ && path_ == "context" && d.is_object() && d.contains("cube") && d.contains("request") && d.contains("sql")) {
        const Value& cube = d["cube"];
        const Value& request = d["request"];
        const Value& sources = member(d["sql"], "sources");
        // A non-empty label takes the place of the field count.
        const std::string cube_text =
            label_ && !label_->empty() ? *label_ : fmt::format("{} fields", entries(member(cube, "fields")));
        std::size_t built = 0;
        if (sources.is_object())
            for (const auto& src : sources)
                if (qv::truthy(member(src, "sql_text"))) ++built;
        return fmt::format("<Context cube={} measures={} dims={} sql_sources={}/{}>", cube_text,
                           entries(member(request, "measures")), entries(member(request, "dimensions")), built,
                           entries(sources));
    }
    return fmt::format("<ContextNS {} keys={}>", path(), d.size());
}

const Value& _unwrap(const ContextNS& ctx) { return ctx.as_dict(); }

// --- dump_context --------------------------------------------------------------------------------------

namespace {

// One-line summary of a value without its content, such as dict[3], list[2] or str(10). Empty
// maps, lists and strings all read "<empty>".
std::string _describe(const Value& val) {
    switch (val.type()) {
    case Value::value_t::object: return val.empty() ? "<empty>" : fmt::format("dict[{}]", val.size());
    case Value::value_t::array: return val.empty() ? "<empty>" : fmt::format("list[{}]", val.size());
    case Value::value_t::string: {
        const auto& s = val.get_ref<const std::string&>();
        return s.empty() ? "<empty>" : fmt::format("str({})", char_count(s));
    }
    case Value::value_t::null: return "None";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    default: return "object";
    }
}

void _tree_lines(const Value& d, int indent, std::optional<std::int64_t> depth, std::vector<std::string>& out) {
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    for (auto it = d.begin(); it != d.end(); ++it) {
        const Value& val = *it;
        // depth counts printed levels, with no value meaning no limit. With 2, a map at the top is
        // opened and passes 1 down, so maps inside it are only summarized. Values of 1 or less
        // print the top level alone. Lists are never opened.
        if (val.is_object() && !val.empty() && (!depth || *depth > 1)) {
            out.push_back(fmt::format("{}{}: dict[{}]", pad, it.key(), val.size()));
            _tree_lines(val, indent + 1, depth ? std::optional<std::int64_t>(*depth - 1) : std::nullopt, out);
        } else {
            out.push_back(fmt::format("{}{}: {}", pad, it.key(), _describe(val)));
        }
    }
}

const Value& _navigate(const Value& d, const std::string& root) {
    const Value* node = &d;
    for (const auto& part : split(root, ".")) {
        // Checked before the const operator[] below, which must not be given an absent key. Since
        // the root is split at dots, a key that contains a dot cannot be reached.
        if (!node->is_object() || !node->contains(part))
            throw ContextError(fmt::format("dump_context: unknown root path {}", py_repr(root)));
        node = &(*node)[part];
    }
    return *node;
}

//! JSON as Python's json.dumps(indent=2, ensure_ascii=False, default=str) writes it.
void write_json(std::string& out, const Value& v, int level) {
    switch (v.type()) {
    case Value::value_t::object:
    case Value::value_t::array: {
        const bool obj = v.is_object();
        if (v.empty()) {
            out += obj ? "{}" : "[]";
            return;
        }
        out += obj ? '{' : '[';
        // Entries sit one level deeper than the brackets: at level 0 they get two spaces and the
        // closing bracket none.
        const std::string pad(static_cast<std::size_t>(level + 1) * 2, ' ');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += '\n';
            out += pad;
            if (obj) {
                // The key is written as a string value so that it gets the same quotes and
                // escapes; the level has no effect on strings.
                write_json(out, Value(it.key()), 0);
                out += ": ";
            }
            write_json(out, *it, level + 1);
        }
        out += '\n';
        out.append(static_cast<std::size_t>(level) * 2, ' ');
        out += obj ? '}' : ']';
        return;
    }
    case Value::value_t::string: {
        out += '"';
        for (const char c : v.get_ref<const std::string&>()) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else out += c;
            }
        }
        out += '"';
        return;
    }
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: {
        const double d = v.get<double>();
        // Standard JSON has no such numbers; these are the names Python's json module writes.
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += py_float(d);
        return;
    }
    default: out += "null"; return;
    }
}

// Drops blank lines and trailing whitespace but keeps indentation, so "SELECT 1  ", an empty line
// and "  FROM t" become two lines with FROM still indented. Null gives an empty text.
std::string _format_sql(const Value& text) {
    if (text.is_null()) return {};
    const std::string s = text.is_string() ? text.get<std::string>() : jinja::to_str(Val::ref(text));
    if (s.empty()) return {};
    std::string out;
    for (const auto& line : splitlines(s)) {
        if (strip(line).empty()) continue;
        if (!out.empty()) out += '\n';
        out += rstrip(line);
    }
    return out;
}

} // namespace

std::string dump_context(const Value& ctx, const std::optional<std::string>& path, std::string_view mode,
                         std::optional<std::int64_t> depth, const std::optional<std::string>& root) {
    const Value& d = _unwrap(ctx);
    if (mode == "tree") {
        const bool has_root = root && !root->empty();
        const Value& node = has_root ? _navigate(d, *root) : d;
        const std::string header = has_root ? "context." + *root : "context";
        // A root path may end at a list or a plain value; it is then summarized on a single line.
        if (!node.is_object()) return fmt::format("{}: {}", header, _describe(node));
        std::vector<std::string> lines{header};
        _tree_lines(node, 1, depth, lines);
        return join(lines, "\n");
    }
    if (mode == "full") {
        std::string text;
        // A null context is written as an empty map.
        write_json(text, d.is_null() ? Value::object() : d, 0);
        if (path) {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            // path names a directory, with an empty one meaning the current directory. It must
            // already exist, as nothing here creates it.
            const auto file = std::filesystem::path(path->empty() ? "." : *path) /
                              fmt::format("context_dump_{:%Y%m%d_%H%M%S}.json", local);
            std::ofstream f(file, std::ios::binary | std::ios::trunc);
            if (!f) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
            f << text;
            f.close();
            // Closing flushes the buffer, so a write that fails only at that point, for example on
            // a full disk, is caught by this second check.
            if (!f) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
        }
        return text;
    }
    if (mode == "sql") {
        const Value& sql = member(d, "sql");
        std::vector<std::string> parts;
        if (truthy(sql)) {
            const Value& sql_text = member(sql, "sql_text");
            if (truthy(sql_text)) parts.push_back("-- sql.sql_text\n" + _format_sql(sql_text));
            const Value& sources = member(sql, "sources");
            if (sources.is_object())
                for (auto it = sources.begin(); it != sources.end(); ++it) {
                    // One branch is a temporary, so the conditional yields a new value, a copy of
                    // the text or null, which the reference keeps alive for the rest of the loop
                    // body.
                    const Value& src_text = truthy(*it) ? member(*it, "sql_text") : Value();
                    if (truthy(src_text))
                        parts.push_back(fmt::format("-- sql.sources[{}].sql_text\n{}", it.key(), _format_sql(src_text)));
                }
        }
        return join(parts, "\n\n");
    }
    throw std::invalid_argument(fmt::format("dump_context: unknown mode {} (tree|full|sql)", py_repr(mode)));
}

std::string dump_context(const ContextNS& ctx, const std::optional<std::string>& path, std::string_view mode,
                         std::optional<std::int64_t> depth, const std::optional<std::string>& root) {
    // The dump starts at the view's own map, so for a nested view the root path is relative to
    // that map.
    return dump_context(_unwrap(ctx), path, mode, depth, root);
}

// --- default render context ----------------------------------------------------------------------------

std::shared_ptr<ContextNS> _default_render_context() {
    // The skeleton of the live render context, every collection empty. Built anew for each call, so no two
    // contexts share a map or a list.
    auto data = std::make_shared<Value>(Value::object());
    Value& d = *data;
    // A braced list of pairs that each start with a string becomes a JSON object, so these are
    // maps, not lists of lists.
    d["cube"] = {{"fields", Value::object()}, {"translations", Value::object()}, {"tables", Value::object()},
                 {"tables_joins", Value::object()}};
    d["request"] = {{"measures", Value::array()},     {"dimensions", Value::array()}, {"calculated_fields", Value::array()},
                    {"filters", Value::array()},      {"filter_values", Value::object()}, {"axis0", Value::array()},
                    {"axis1", Value::array()}};
    d["sql"] = {{"sql_text", ""}, {"sources", Value::object()}, {"measures", Value::object()}, {"dimensions", Value::object()}};
    d["user"] = {{"name", ""}, {"groups", Value::array()}, {"sql", "''"}};
    d["now"] = {{"date", ""}, {"datetime", ""}, {"year", 0}, {"quarter", 0}, {"month", 0}, {"day", 0}};
    // The view is made before data is moved from, since *data needs the pointer. Moving it into
    // owner_ leaves the map at the same address, so the view's pointer stays valid. Being held by
    // a shared_ptr, the view can also bind its operations without a copy.
    auto view = std::make_shared<ContextNS>(*data);
    view->owner_ = std::move(data);
    return view;
}

} // namespace qv
