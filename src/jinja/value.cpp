#include "jinja/value.h"

#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace qv::jinja {

TemplateSyntaxError::TemplateSyntaxError(const std::string& message, int line)
    : TemplateError(fmt::format("{} (line {})", message, line)), message(message), line(line) {}

// --- nesting -------------------------------------------------------------------------------------------

namespace {

std::uint32_t depth_of(const Val& v) {
    if (const ListData* l = v.list_data()) return l->depth;
    if (const DictData* d = v.dict_data()) return d->depth;
    if (const Object* o = v.object()) return o->depth();
    return 0;
}

// The depth of a container holding a value of depth `inner`.
std::uint32_t around(std::uint32_t inner) {
    if (inner >= max_value_depth) throw TemplateRuntimeError(fmt::format("values nested deeper than {}", max_value_depth));
    return inner + 1;
}

} // namespace

void hold_depth(std::uint32_t& depth, const Val& item) { depth = std::max(depth, around(depth_of(item))); }

// --- DictData ------------------------------------------------------------------------------------------

const Val* DictData::find(const Val& key) const {
    for (const auto& [k, v] : items)
        if (equals(k, key)) return &v;
    return nullptr;
}

void DictData::set(Val key, Val value) {
    depth = std::max(depth, around(std::max(depth_of(key), depth_of(value))));
    for (auto& [k, v] : items)
        if (equals(k, key)) {
            v = std::move(value);
            return;
        }
    items.emplace_back(std::move(key), std::move(value));
}

// --- the block pool --------------------------------------------------------------------------------------

namespace block_pool::detail {

namespace {

//! Gives a thread's free blocks back to the heap when the thread ends.
struct Keeper {
    ~Keeper() {
        lists.kept = false;
        lists.closed = true; // values freed later in the thread's end go to the heap directly
        for (std::size_t c = 0; c < classes; ++c) {
            while (FreeBlock* b = lists.head[c]) {
                lists.head[c] = b->next;
                ::operator delete(b);
            }
            lists.count[c] = 0;
        }
    }
};

} // namespace

bool keep() noexcept {
    if (lists.closed) return false;
    static thread_local Keeper keeper; // made on the first call on each thread, destroyed when it ends
    (void)keeper;
    lists.kept = true;
    return true;
}

} // namespace block_pool::detail

// --- construction and release ----------------------------------------------------------------------------

namespace {
// The parts of the value being freed on this thread, freed in turn by the release that began it. The list
// lives on that release's stack: a value may be freed by a thread-local object's destructor at the thread's
// end, after the thread's other objects are gone.
using PartList = std::vector<Shared*, block_pool::Allocator<Shared*>>;
thread_local constinit PartList* to_release = nullptr;
} // namespace

void Val::release(Shared* p) noexcept {
    if (to_release) { // inside the release of a value that holds this one: freed later, from the loop below
        to_release->push_back(p);
        return;
    }
    PartList parts;
    to_release = &parts;
    free_one(p);
    while (!parts.empty()) {
        Shared* part = parts.back();
        parts.pop_back();
        free_one(part); // may queue its own parts
    }
    to_release = nullptr;
}

void Val::free_one(Shared* p) noexcept {
    if (p->text) SharedText::free(static_cast<SharedText*>(p));
    else delete p;
}

Val Val::undefined(std::string hint) {
    Val v;
    if (!hint.empty()) v.p_ = new SharedHint(std::move(hint));
    return v;
}

const std::string& Val::undefined_hint() const {
    static const std::string none;
    return kind_ == Kind::Undefined && p_ ? static_cast<const SharedHint*>(p_)->text : none;
}

void Val::set_str(std::string_view t) {
    if (t.size() <= inline_text) {
        char copy[inline_text];
        std::memcpy(copy, t.data(), t.size()); // `t` may be part of this value
        kind_ = Kind::Str;
        std::memcpy(small_, copy, t.size());
        len_ = static_cast<std::uint8_t>(t.size());
        if (Shared* old = std::exchange(p_, nullptr)) unref(old); // after the copy: it may keep `t` alive
    } else if (auto* own = kind_ == Kind::Str && p_ && p_->refs == 1 ? static_cast<SharedText*>(p_) : nullptr;
               own && t.size() <= own->capacity) {
        std::memmove(own->data(), t.data(), t.size()); // `t` may be a part of this text
        own->size = t.size();
    } else {
        set_str_shared(t);
    }
}

void Val::set_str_shared(std::string_view t) {
    Shared* text = SharedText::make(t);
    kind_ = Kind::Str;
    len_ = 0;
    if (Shared* old = std::exchange(p_, text)) unref(old); // after the copy: it may keep `t` alive
}
Val Val::list(ValList items, SeqKind kind) {
    Val v;
    v.kind_ = Kind::List;
    auto* d = new ListData();
    std::uint32_t inner = 0;
    for (const Val& item : items) inner = std::max(inner, depth_of(item));
    d->depth = around(inner);
    d->items = std::move(items);
    d->kind = kind;
    v.p_ = d;
    return v;
}
Val Val::dict(DictData d) {
    Val v;
    v.kind_ = Kind::Dict;
    v.p_ = new DictData(std::move(d));
    return v;
}
Val Val::object(std::shared_ptr<Object> o) {
    Val v;
    v.kind_ = Kind::Object;
    v.put(o.get());
    v.p_ = new SharedHost(std::move(o));
    return v;
}
Val Val::function(std::shared_ptr<const Function> f) {
    Val v;
    v.kind_ = Kind::Function;
    v.put(f.get());
    v.p_ = new SharedHost(std::const_pointer_cast<Function>(std::move(f)));
    return v;
}

Val Val::wrap(const Value& j, Shared* owner) {
    switch (j.type()) {
    case Value::value_t::null: return none();
    case Value::value_t::boolean: return boolean(j.get<bool>());
    case Value::value_t::number_integer: return integer(j.get<std::int64_t>());
    case Value::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return real(static_cast<double>(u));
        return integer(static_cast<std::int64_t>(u));
    }
    case Value::value_t::number_float: return real(j.get<double>());
    case Value::value_t::string:
    case Value::value_t::array:
    case Value::value_t::object: return Val(&j, owner);
    default: return none();
    }
}

Val Val::ref(const Value& v) { return wrap(v, nullptr); }

Val Val::ref(const Value& v, std::shared_ptr<const Value> owner) {
    if (!owner) return wrap(v, nullptr);
    Shared* holder = new SharedHost(std::const_pointer_cast<Value>(std::move(owner)));
    Val out = wrap(v, holder);
    unref(holder); // now held by `out` alone (or freed when `v` became a scalar)
    return out;
}

Val Val::copy(Value v) {
    auto owned = std::make_shared<Value>(std::move(v));
    const Value& ref = *owned;
    return Val::ref(ref, std::shared_ptr<const Value>(std::move(owned)));
}

// --- access --------------------------------------------------------------------------------------------

std::string_view Val::not_a_text() const {
    (void)j()->get_ref<const std::string&>(); // throws the type error
    throw std::logic_error("not a text");
}


double Val::as_float() const {
    switch (kind_) {
    case Kind::Float: return get<double>();
    case Kind::Int: return static_cast<double>(get<std::int64_t>());
    case Kind::Bool: return get<bool>() ? 1.0 : 0.0;
    default: return 0.0;
    }
}


SeqKind Val::seq_kind() const { return kind_ == Kind::List ? list_data()->kind : SeqKind::List; }

std::size_t Val::seq_size() const {
    if (kind_ == Kind::List) return list_data()->items.size();
    return j()->size();
}

Val Val::seq_at(std::size_t i) const {
    if (kind_ == Kind::List) return list_data()->items[i];
    return wrap((*j())[i], p_);
}


std::size_t Val::dict_size() const {
    if (kind_ == Kind::Dict) return dict_data()->items.size();
    return j()->size();
}

std::optional<Val> Val::dict_get(const Val& key) const {
    if (kind_ == Kind::Dict) {
        if (const Val* v = dict_data()->find(key)) return *v;
        return std::nullopt;
    }
    // A referenced map has text keys; numbers are stored under their decimal text.
    if (key.is_str()) return dict_get(key.as_str());
    if (key.kind_ == Kind::Int) return dict_get(std::to_string(key.as_int()));
    return std::nullopt;
}

std::optional<Val> Val::dict_get(std::string_view key) const {
    if (kind_ == Kind::Dict) {
        for (const auto& [k, v] : dict_data()->items)
            if (k.is_str() && k.as_str() == key) return v;
        return std::nullopt;
    }
    if (const Value* v = find_key(*j(), key)) return wrap(*v, p_);
    return std::nullopt;
}

namespace {

//! Byte equality of short texts (keys, names) without a call.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline bool same_key(const std::string& k, std::string_view key) {
    const std::size_t n = key.size();
    return k.size() == n && (n == 0 || (k[0] == key[0] && same_bytes(k.data(), key.data(), n)));
}

using Entry = Value::object_t::value_type;

const Entry* find_linear(const Value::object_t& entries, std::string_view key) {
    // Keys differ in length or first byte in most misses: those skip the byte comparison.
    for (const auto& entry : entries)
        if (same_key(entry.first, key)) return &entry;
    return nullptr;
}

//! Maps keep their keys in order and are searched from the front; a template that looks keys up in a
//! large map (a cube's fields, by name, in a loop) would pay for every key before the one it wants. So a
//! large map gets a hash index of positions on this thread. The index only points where to look: a hit
//! is checked against the key itself, and a key the index does not find is searched from the front, so
//! an index left behind by a map that changed or was freed never gives a wrong answer.
class KeyIndex {
public:
    static constexpr std::size_t min_size = 24; // smaller maps are searched from the front

    const Entry* find(const Value::object_t& entries, std::string_view key) {
        Slot& slot = slot_for(entries);
        const std::size_t mask = slot.table.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            const std::uint32_t at = slot.table[i];
            if (at == 0) break;
            if (at <= entries.size()) {
                const auto& entry = *(entries.begin() + static_cast<std::ptrdiff_t>(at - 1));
                if (same_key(entry.first, key)) return &entry;
            }
        }
        return find_linear(entries, key);
    }

private:
    struct Slot {
        const void* map = nullptr;
        std::size_t size = 0;
        std::vector<std::uint32_t> table; // position + 1 of a key, 0 for an empty place
    };
    static constexpr std::size_t slots = 8;
    Slot slot_[slots];
    std::size_t next_ = 0; // the slot a new map replaces

    static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

    Slot& slot_for(const Value::object_t& entries) {
        for (auto& s : slot_)
            if (s.map == &entries && s.size == entries.size()) return s;
        Slot& s = slot_[next_];
        next_ = (next_ + 1) % slots;
        s.map = &entries;
        s.size = entries.size();
        std::size_t capacity = 64;
        while (capacity < entries.size() * 2) capacity *= 2;
        s.table.assign(capacity, 0);
        const std::size_t mask = capacity - 1;
        for (std::size_t at = 0; at < entries.size(); ++at) {
            std::size_t i = hash((entries.begin() + static_cast<std::ptrdiff_t>(at))->first) & mask;
            while (s.table[i] != 0) i = (i + 1) & mask;
            s.table[i] = static_cast<std::uint32_t>(at + 1);
        }
        return s;
    }
};

thread_local KeyIndex key_index;

} // namespace

const Value* find_key(const Value& m, std::string_view key) {
    const auto* entries = m.get_ptr<const Value::object_t*>();
    if (!entries) return nullptr; // not a map
    const Entry* entry = entries->size() < KeyIndex::min_size ? find_linear(*entries, key) : key_index.find(*entries, key);
    return entry ? &entry->second : nullptr;
}

ValList Val::dict_keys() const {
    ValList out;
    if (kind_ == Kind::Dict) {
        for (const auto& kv : dict_data()->items) out.push_back(kv.first);
    } else {
        out.reserve(j()->size());
        for (auto it = j()->begin(); it != j()->end(); ++it) out.push_back(Val::str(it.key()));
    }
    return out;
}

std::vector<std::pair<Val, Val>> Val::dict_items() const {
    if (kind_ == Kind::Dict) return dict_data()->items;
    std::vector<std::pair<Val, Val>> out;
    out.reserve(j()->size());
    for (auto it = j()->begin(); it != j()->end(); ++it) out.emplace_back(Val::str(it.key()), wrap(*it, p_));
    return out;
}

namespace {

class HostFunction final : public Function {
public:
    HostFunction(std::string name, std::function<Val(CallArgs&)> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    std::string name() const override { return name_; }
    Val call(CallArgs& args, Renderer&) const override { return fn_(args); }

private:
    std::string name_;
    std::function<Val(CallArgs&)> fn_;
};

} // namespace

std::shared_ptr<const Function> make_function(std::string name, std::function<Val(CallArgs&)> fn) {
    return std::make_shared<HostFunction>(std::move(name), std::move(fn));
}

void raise_undefined(const Val& v) {
    throw UndefinedError(v.undefined_hint().empty() ? std::string("undefined value") : v.undefined_hint());
}

// --- Python semantics ----------------------------------------------------------------------------------

std::string type_name(const Val& v) {
    switch (v.kind()) {
    case Val::Kind::Undefined: return "Undefined";
    case Val::Kind::None: return "NoneType";
    case Val::Kind::Bool: return "bool";
    case Val::Kind::Int: return "int";
    case Val::Kind::Float: return "float";
    case Val::Kind::Str: return "str";
    case Val::Kind::List:
        switch (v.seq_kind()) {
        case SeqKind::Tuple: return "tuple";
        case SeqKind::DictKeys: return "dict_keys";
        case SeqKind::DictValues: return "dict_values";
        case SeqKind::DictItems: return "dict_items";
        case SeqKind::Range: return "range";
        default: return "list";
        }
    case Val::Kind::Dict: return "dict";
    case Val::Kind::Json: return v.is_str() ? "str" : v.is_seq() ? "list" : "dict";
    case Val::Kind::Object: return v.object()->type_name();
    case Val::Kind::Function: return "function";
    }
    return "object";
}

bool truthy(const Val& v) {
    switch (v.kind()) {
    case Val::Kind::Undefined:
    case Val::Kind::None: return false;
    case Val::Kind::Bool: return v.as_bool();
    case Val::Kind::Int: return v.as_int() != 0;
    case Val::Kind::Float: return v.as_float() != 0.0;
    case Val::Kind::Str: return !v.as_str().empty();
    case Val::Kind::List: return v.seq_size() > 0;
    case Val::Kind::Dict: return v.dict_size() > 0;
    case Val::Kind::Json: return qv::truthy(*v.json()); // a referenced text, list or map: false when empty
    case Val::Kind::Object: return v.object()->truthy();
    case Val::Kind::Function: return true;
    }
    return false;
}

namespace {

//! Values nested deeper than Python's recursion limit cannot be printed or compared: fail instead of
//! running out of stack.
constexpr int max_value_nesting = 1000;
thread_local int value_nesting = 0;

struct NestingGuard {
    NestingGuard() {
        if (++value_nesting > max_value_nesting) {
            --value_nesting;
            throw TemplateRuntimeError("maximum recursion depth exceeded: a value is nested too deeply");
        }
    }
    ~NestingGuard() { --value_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

void append_repr(std::string& out, const Val& v);

void append_seq(std::string& out, const Val& v) {
    const NestingGuard guard;
    const auto n = v.seq_size();
    const auto kind = v.seq_kind();
    if (kind == SeqKind::Range) {
        const auto* d = v.list_data();
        out += fmt::format("range({}, {}", d->range_start, d->range_stop);
        if (d->range_step != 1) out += fmt::format(", {}", d->range_step);
        out += ')';
        return;
    }
    if (kind == SeqKind::DictKeys) out += "dict_keys(";
    if (kind == SeqKind::DictValues) out += "dict_values(";
    if (kind == SeqKind::DictItems) out += "dict_items(";
    out += (kind == SeqKind::Tuple) ? '(' : '[';
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        append_repr(out, v.seq_at(i));
    }
    if (kind == SeqKind::Tuple) {
        if (n == 1) out += ',';
        out += ')';
    } else {
        out += ']';
    }
    if (kind == SeqKind::DictKeys || kind == SeqKind::DictValues || kind == SeqKind::DictItems) out += ')';
}

//! Maps being printed on this thread: a map that holds itself (through a namespace) prints as {...}.
thread_local std::vector<const void*> printing;

void append_dict(std::string& out, const Val& v) {
    const void* id = v.dict_data() ? static_cast<const void*>(v.dict_data()) : static_cast<const void*>(v.json());
    if (std::find(printing.begin(), printing.end(), id) != printing.end()) {
        out += "{...}";
        return;
    }
    const NestingGuard guard;
    printing.push_back(id);
    struct Done {
        ~Done() { printing.pop_back(); }
    } done;
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v.dict_items()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, k);
        out += ": ";
        append_repr(out, val);
    }
    out += '}';
}

void append_repr(std::string& out, const Val& v) {
    switch (v.kind()) {
    case Val::Kind::Undefined: out += "Undefined"; return;
    case Val::Kind::Str:
        if (v.is_markup()) {
            out += "Markup(" + py_repr(v.as_str()) + ")";
            return;
        }
        out += py_repr(v.as_str());
        return;
    case Val::Kind::Object: out += v.object()->repr(); return;
    case Val::Kind::Json:
        if (v.is_str()) {
            out += py_repr(v.as_str());
            return;
        }
        break;
    default: break;
    }
    append_str(out, v);
}

} // namespace

void append_str(std::string& out, const Val& v) {
    switch (v.kind()) {
    case Val::Kind::Undefined: return;
    case Val::Kind::None: out += "None"; return;
    case Val::Kind::Bool: out += v.as_bool() ? "True" : "False"; return;
    case Val::Kind::Int: out += std::to_string(v.as_int()); return;
    case Val::Kind::Float: out += py_float(v.as_float()); return;
    case Val::Kind::Str: out += v.as_str(); return;
    case Val::Kind::List: append_seq(out, v); return;
    case Val::Kind::Dict: append_dict(out, v); return;
    case Val::Kind::Json:
        if (v.is_str()) out += v.as_str();
        else if (v.is_seq()) append_seq(out, v);
        else if (is_datetime(*v.json())) out += datetime_text(*v.json()); // prints as Python's datetime does
        else append_dict(out, v);
        return;
    case Val::Kind::Object: out += v.object()->str(); return;
    case Val::Kind::Function: out += "<function " + v.function()->name() + ">"; return;
    }
}

std::string to_str(const Val& v) {
    if (v.is_str()) return std::string(v.as_str());
    std::string out;
    append_str(out, v);
    return out;
}

std::string repr(const Val& v) {
    std::string out;
    append_repr(out, v);
    return out;
}

namespace {

bool numeric(const Val& v) { return v.is_bool() || v.is_number(); }

bool num_equal(const Val& a, const Val& b) {
    if (a.is_float() || b.is_float()) return a.as_float() == b.as_float();
    return a.as_int() == b.as_int();
}

bool list_like(const Val& v, SeqKind& kind) {
    if (!v.is_seq()) return false;
    kind = v.seq_kind();
    if (kind == SeqKind::DictValues || kind == SeqKind::DictKeys || kind == SeqKind::DictItems) return false;
    return true;
}

} // namespace

bool equals(const Val& a, const Val& b) {
    if (numeric(a) && numeric(b)) return num_equal(a, b);
    if (a.is_str() && b.is_str()) return a.as_str() == b.as_str();
    if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    SeqKind ka{}, kb{};
    if (list_like(a, ka) && list_like(b, kb)) {
        const NestingGuard guard;
        const bool ta = ka == SeqKind::Tuple, tb = kb == SeqKind::Tuple;
        if (ta != tb || ka == SeqKind::Range || kb == SeqKind::Range) {
            if (!(ka == SeqKind::Range && kb == SeqKind::Range)) return false;
        }
        const auto n = a.seq_size();
        if (n != b.seq_size()) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!equals(a.seq_at(i), b.seq_at(i))) return false;
        return true;
    }
    if (a.is_dict() && b.is_dict()) {
        const NestingGuard guard;
        if (a.dict_size() != b.dict_size()) return false;
        for (const auto& [k, v] : a.dict_items()) {
            auto other = b.dict_get(k);
            if (!other || !equals(v, *other)) return false;
        }
        return true;
    }
    if (a.is_object() && b.is_object()) return a.object() == b.object();
    if (a.is_function() && b.is_function()) return a.function() == b.function();
    return false;
}

int compare(const Val& a, const Val& b, std::string_view op) {
    if (numeric(a) && numeric(b)) {
        if (a.is_float() || b.is_float()) {
            const double x = a.as_float(), y = b.as_float();
            if (std::isnan(x) || std::isnan(y)) return 2; // unordered: every comparison is false
            return x < y ? -1 : x > y ? 1 : 0;
        }
        const auto x = a.as_int(), y = b.as_int();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_str() && b.is_str()) {
        const int c = a.as_str().compare(b.as_str()); // UTF-8 byte order is code point order
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    SeqKind ka{}, kb{};
    if (list_like(a, ka) && list_like(b, kb) && (ka == SeqKind::Tuple) == (kb == SeqKind::Tuple) &&
        ka != SeqKind::Range && kb != SeqKind::Range) {
        const NestingGuard guard;
        const auto n = std::min(a.seq_size(), b.seq_size());
        for (std::size_t i = 0; i < n; ++i) {
            const Val x = a.seq_at(i), y = b.seq_at(i);
            if (equals(x, y)) continue;
            return compare(x, y, op);
        }
        return a.seq_size() < b.seq_size() ? -1 : a.seq_size() > b.seq_size() ? 1 : 0;
    }
    if (a.is_undefined()) raise_undefined(a);
    if (b.is_undefined()) raise_undefined(b);
    throw TemplateRuntimeError(fmt::format("'{}' not supported between instances of '{}' and '{}'", op,
                                           type_name(a), type_name(b)));
}

namespace {
constexpr std::size_t max_iterated_text = 1'000'000;
}

ValList iterate(const Val& v) {
    ValList out;
    if (v.is_seq()) {
        const auto n = v.seq_size();
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(v.seq_at(i));
        return out;
    }
    if (v.is_dict()) return v.dict_keys();
    if (v.is_str()) {
        const auto s = v.as_str();
        // A text becomes one value per character: bounded like loops are.
        if (s.size() > max_iterated_text)
            throw TemplateRuntimeError(fmt::format("a text of more than {} bytes cannot be iterated", max_iterated_text));
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = 1;
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            n = std::min(n, s.size() - i);
            out.push_back(Val::str(std::string(s.substr(i, n))));
            i += n;
        }
        return out;
    }
    if (v.is_undefined()) return out;
    if (v.is_object()) {
        if (auto items = v.object()->iterate()) return std::move(*items);
    }
    throw TemplateRuntimeError(fmt::format("'{}' object is not iterable", type_name(v)));
}

std::size_t length(const Val& v) {
    if (v.is_str()) return text_length(v.as_str());
    if (v.is_seq()) return v.seq_size();
    if (v.is_dict()) return v.dict_size();
    if (v.is_undefined()) return 0;
    if (v.is_object())
        if (auto n = v.object()->length()) return *n;
    throw TemplateRuntimeError(fmt::format("object of type '{}' has no len()", type_name(v)));
}

bool contains(const Val& container, const Val& key) {
    if (container.is_str()) {
        if (!key.is_str())
            throw TemplateRuntimeError(
                fmt::format("'in <string>' requires string as left operand, not {}", type_name(key)));
        return container.as_str().find(key.as_str()) != std::string_view::npos;
    }
    if (container.is_seq()) {
        const auto n = container.seq_size();
        for (std::size_t i = 0; i < n; ++i)
            if (equals(container.seq_at(i), key)) return true;
        return false;
    }
    if (container.is_dict()) {
        if (container.json() && !(key.is_str() || key.is_int())) return false;
        return container.dict_get(key).has_value();
    }
    if (container.is_undefined()) return false; // iterates as empty
    if (container.is_object())
        if (auto r = container.object()->contains(key)) return *r;
    throw TemplateRuntimeError(fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

Value to_value(const Val& v) {
    switch (v.kind()) {
    case Val::Kind::Undefined:
    case Val::Kind::None: return nullptr;
    case Val::Kind::Bool: return v.as_bool();
    case Val::Kind::Int: return v.as_int();
    case Val::Kind::Float: return v.as_float();
    case Val::Kind::Str: return std::string(v.as_str());
    case Val::Kind::Json: return *v.json();
    case Val::Kind::List: {
        const NestingGuard guard;
        Value out = Value::array();
        for (const auto& item : v.list_data()->items) out.push_back(to_value(item));
        return out;
    }
    case Val::Kind::Dict: {
        const NestingGuard guard;
        Value out = Value::object();
        for (const auto& [k, val] : v.dict_data()->items) out[to_str(k)] = to_value(val);
        return out;
    }
    case Val::Kind::Object:
    case Val::Kind::Function: return to_str(v);
    }
    return nullptr;
}

std::size_t text_length(std::string_view s) {
    // Every byte but UTF-8 continuation bytes (10xxxxxx) starts a character; eight bytes at a time, a
    // continuation byte is one whose top bit is set and next bit clear.
    constexpr std::uint64_t high = 0x8080808080808080u;
    std::size_t continuation = 0, i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // the marks moved to the low bit of their byte and summed into the top byte (a popcount without
        // the instruction, which the baseline x86-64 lacks)
        const std::uint64_t marks = (w & ~(w << 1) & high) >> 7;
        continuation += static_cast<std::size_t>((marks * 0x0101010101010101u) >> 56);
    }
    for (; i < s.size(); ++i) continuation += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    return s.size() - continuation;
}

std::size_t char_offset(std::string_view s, std::size_t i) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) {
            if (i == 0) return pos;
            --i;
        }
        ++pos;
    }
    return s.size();
}

} // namespace qv::jinja
