#pragma once
// The values a template computes with.
//
// A `Val` is one of Python's value kinds as Jinja templates see them: undefined, none, bool, int, float,
// text, list (also tuple and the dict views), dict, a read-only reference into a `qv::Value` owned by the
// caller, a host object, or a callable. Host data is never copied when it enters a template: `Val::ref`
// points into it, and only the scalars read from it become values of their own.
//
// Nothing here offers a path to change host data: references are const, and the only mutable objects are
// the ones a template creates itself (`namespace()`).
#include "common/value.h"
#include "jinja/block_pool.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::jinja {

//! Base of every error the engine raises.
struct TemplateError : std::runtime_error {
    using runtime_error::runtime_error;
    int line = 0; //!< template line where a render error happened, once known
};

//! The template text is not valid: raised when compiling, names the line.
struct TemplateSyntaxError : TemplateError {
    TemplateSyntaxError(const std::string& message, int line);
    std::string message;
    int line;
};

//! An undefined value was used in a way that needs a value (member access, call, arithmetic).
struct UndefinedError : TemplateError {
    using TemplateError::TemplateError;
};

//! Any other failure while rendering: wrong types or arguments, a bound of the engine reached.
struct TemplateRuntimeError : TemplateError {
    using TemplateError::TemplateError;
};

class Val;
class Object;
class Function;

//! Sequence flavours that print differently but behave as lists.
enum class SeqKind : std::uint8_t { List, Tuple, DictKeys, DictValues, DictItems, Range };

//! Deepest nesting of lists, dicts and namespaces that a render may build: deeper values would exhaust the
//! stack when they are printed, compared or freed. Reaching it is a TemplateRuntimeError.
inline constexpr std::uint32_t max_value_depth = 256;

//! What a value holds on the heap (a list, a map, a long text, a host object...), shared by the copies of
//! the value. A render's values live on the thread that renders, so the count is a plain integer: no
//! value is ever shared with another thread's render (see Template::render).
//! Its blocks come from the block pool: a render makes and drops them all the time.
struct Shared {
    Shared() = default;
    Shared(const Shared&) : refs(1) {} // a copy is a new object, held once
    Shared& operator=(const Shared&) { return *this; }
    virtual ~Shared() = default;
    static void* operator new(std::size_t size) { return block_pool::allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { block_pool::deallocate(p, size); }
    std::uint32_t refs = 1;
    bool text = false; // a long text (Val::SharedText), whose block is longer than the object
};

//! The items of a list; also the positional arguments of a call.
using ValList = std::vector<Val, block_pool::Allocator<Val>>;

struct ListData : Shared {
    ValList items;
    SeqKind kind = SeqKind::List;
    bool group = false; // a (grouper, list) pair of the groupby filter: a tuple that also has those two names
    std::int64_t range_start = 0, range_stop = 0, range_step = 1; // Range only, for its text form
    std::uint32_t depth = 1; // containers nested in it, itself included
    ~ListData() override; // defined below Val: the items' destructor needs the whole type
};

struct DictData : Shared {
    std::vector<std::pair<Val, Val>> items; // insertion order; keys compared with Python equality
    std::uint32_t depth = 1;                // containers nested in it, itself included
    const Val* find(const Val& key) const;
    void set(Val key, Val value);
    ~DictData() override; // defined below Val, as ListData's
};

class Val {
public:
    enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, Str, List, Dict, Json, Object, Function };

    Val() = default; // undefined
    // A value is 32 bytes: a kind, a short text held in place (up to 13 bytes) or a number, and a shared
    // pointer to what is larger (a list, a map, an object, a function, a long text, the owner of a
    // referenced value). Copying a value never copies a long text: lists, loop variables and arguments
    // copy values all the time.
    Val(const Val& o) : kind_(o.kind_), markup_(o.markup_), len_(o.len_), p_(o.p_) {
        std::memcpy(small_, o.small_, sizeof small_);
        if (p_) ++p_->refs;
    }
    Val(Val&& o) noexcept : kind_(o.kind_), markup_(o.markup_), len_(o.len_), p_(o.p_) {
        std::memcpy(small_, o.small_, sizeof small_);
        o.p_ = nullptr;
    }
    Val& operator=(const Val& o) {
        if (o.p_) ++o.p_->refs; // first: the old value may own `o`
        Shared* old = p_;
        copy_head(o);
        p_ = o.p_;
        if (old) unref(old);
        return *this;
    }
    Val& operator=(Val&& o) noexcept {
        if (this == &o) return *this;
        Shared* old = p_;
        copy_head(o);
        p_ = o.p_;
        o.p_ = nullptr;
        if (old) unref(old);
        return *this;
    }
    ~Val() {
        if (p_) unref(p_);
    }
    static Val undefined(std::string hint = {});
    static Val none() { return Val(Kind::None); }
    static Val boolean(bool b) {
        Val v(Kind::Bool);
        v.put(b);
        return v;
    }
    static Val integer(std::int64_t i) {
        Val v(Kind::Int);
        v.put(i);
        return v;
    }
    static Val real(double d) {
        Val v(Kind::Float);
        v.put(d);
        return v;
    }
    static Val str(std::string s) { return Val(Kind::Str, std::move(s)); }
    //! A text copied from `s` (a short one without a heap block).
    static Val text(std::string_view s) {
        Val v(Kind::Str);
        if (s.size() <= inline_text) {
            std::memcpy(v.small_, s.data(), s.size());
            v.len_ = static_cast<std::uint8_t>(s.size());
        } else {
            v.p_ = SharedText::make(s);
        }
        return v;
    }
    //! A text marked safe for HTML (Jinja2's Markup: what escape, safe and tojson give). Escaping leaves it
    //! as it is, and a plain text joined to it with + is escaped first.
    static Val markup(std::string s) {
        Val v(Kind::Str, std::move(s));
        v.markup_ = true;
        return v;
    }
    static Val list(ValList items, SeqKind kind = SeqKind::List);
    static Val dict(DictData d = {});
    static Val object(std::shared_ptr<Object> o);
    //! A host object made in place, held by the value and its copies (one allocation, no shared_ptr).
    template <class T, class... Args> static Val make_object(Args&&... args) {
        auto* holder = new ObjectHolder<T>(std::forward<Args>(args)...);
        Val v(Kind::Object);
        v.p_ = holder;
        v.put(static_cast<Object*>(&holder->obj));
        return v;
    }
    static Val function(std::shared_ptr<const Function> f);
    //! A read-only view of `v`, which the caller keeps alive (and unchanged) while the value is in use.
    static Val ref(const Value& v);
    //! A read-only view of `v`, part of the value `owner`, which the view keeps alive.
    static Val ref(const Value& v, std::shared_ptr<const Value> owner);
    //! A read-only view of `v`, part of the referenced value `parent`, sharing what keeps `parent` alive.
    static Val ref(const Value& v, const Val& parent) { return wrap(v, parent.p_); }
    //! A value that owns a copy of `v`.
    static Val copy(Value v);

    Kind kind() const { return kind_; }
    bool is_undefined() const { return kind_ == Kind::Undefined; }
    bool is_none() const { return kind_ == Kind::None; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_int() const { return kind_ == Kind::Int; }
    bool is_float() const { return kind_ == Kind::Float; }
    //! int or float (not bool)
    bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
    bool is_str() const { return kind_ == Kind::Str || (kind_ == Kind::Json && j()->is_string()); }
    //! list, tuple, dict view or a referenced array
    bool is_seq() const { return kind_ == Kind::List || (kind_ == Kind::Json && j()->is_array()); }
    bool is_dict() const { return kind_ == Kind::Dict || (kind_ == Kind::Json && j()->is_object()); }
    bool is_object() const { return kind_ == Kind::Object; }
    bool is_function() const { return kind_ == Kind::Function; }
    //! A text marked safe for HTML (see markup()).
    bool is_markup() const { return markup_; }
    //! Marks or unmarks a text as safe for HTML; other values are never marked.
    void set_markup(bool m) { markup_ = m && is_str(); }

    bool as_bool() const { return get<bool>(); }
    std::int64_t as_int() const { return kind_ == Kind::Bool ? (get<bool>() ? 1 : 0) : get<std::int64_t>(); }
    double as_float() const;
    std::string_view as_str() const {
        if (kind_ == Kind::Json) {
            if (const auto* p = j()->get_ptr<const std::string*>()) [[likely]]
                return *p;
            return not_a_text(); // a referenced value that is not a text
        }
        return p_ ? static_cast<const SharedText*>(p_)->view() : std::string_view(reinterpret_cast<const char*>(small_), len_);
    }
    //! Makes this value the text `t` (a part of its own text or of the text it references).
    void set_str(std::string_view t);
    //! Changes the bytes of a text value in place, its length kept: `change(char* data, std::size_t size)`.
    //! A referenced or shared text becomes the value's own first.
    template <class F> void change_bytes(F&& change) {
        const auto t = as_str();
        if (t.size() <= inline_text) {
            if (kind_ != Kind::Str || p_) set_str(t);
            change(reinterpret_cast<char*>(small_), static_cast<std::size_t>(len_));
            return;
        }
        if (kind_ != Kind::Str || !p_ || p_->refs != 1) set_str_shared(t);
        auto* text = static_cast<SharedText*>(p_);
        change(text->data(), text->size);
    }
    //! The message of an undefined value: what was looked up and not found.
    const std::string& undefined_hint() const;

    // Sequences
    SeqKind seq_kind() const;
    std::size_t seq_size() const;
    Val seq_at(std::size_t i) const;
    const ListData* list_data() const {
        return kind_ == Kind::List ? static_cast<const ListData*>(p_) : nullptr;
    }
    //! The items of a list held by this value alone, which the caller may change; null otherwise.
    ListData* unique_list() { return kind_ == Kind::List && p_->refs == 1 ? static_cast<ListData*>(p_) : nullptr; }
    //! True when `o` holds the same list or map as this value.
    bool same_data(const Val& o) const { return p_ && p_ == o.p_; }

    // Dicts: owned or referenced
    std::size_t dict_size() const;
    //! The value of `key`, or none when the dict lacks it. An integer key also finds its decimal text key
    //! in a referenced map (maps keyed by number keep text keys).
    std::optional<Val> dict_get(const Val& key) const;
    std::optional<Val> dict_get(std::string_view key) const;
    ValList dict_keys() const;
    std::vector<std::pair<Val, Val>> dict_items() const;
    const DictData* dict_data() const {
        return kind_ == Kind::Dict ? static_cast<const DictData*>(p_) : nullptr;
    }

    Object* object() const { return kind_ == Kind::Object ? get<Object*>() : nullptr; }
    const Function* function() const { return kind_ == Kind::Function ? get<const Function*>() : nullptr; }
    const Value* json() const { return kind_ == Kind::Json ? j() : nullptr; }

private:
    static constexpr std::size_t inline_text = 13; // longest text held in place
    Val(Kind k, std::string&& s) : kind_(k) {
        if (s.size() <= inline_text) {
            std::memcpy(small_, s.data(), s.size());
            len_ = static_cast<std::uint8_t>(s.size());
        } else {
            p_ = SharedText::make(s);
        }
    }
    explicit Val(Kind k) : kind_(k) {}
    Val(const Value* j, Shared* owner) : kind_(Kind::Json), p_(owner) {
        put(j);
        if (p_) ++p_->refs;
    }

    //! A long text.
    //! A long text, its characters in the same block (which may leave room for a longer one).
    struct SharedText : Shared {
        std::size_t size = 0, capacity = 0;
        char* data() { return reinterpret_cast<char*>(this + 1); }
        std::string_view view() const { return {reinterpret_cast<const char*>(this + 1), size}; }
        static SharedText* make(std::string_view t) {
            std::size_t bytes = sizeof(SharedText) + t.size();
            if (bytes <= block_pool::max_block) bytes = block_pool::rounded(bytes);
            auto* text = ::new (block_pool::allocate(bytes)) SharedText();
            text->text = true;
            text->size = t.size();
            text->capacity = bytes - sizeof(SharedText);
            std::memcpy(text->data(), t.data(), t.size());
            return text;
        }
        //! Frees a text made by make().
        static void free(SharedText* text) noexcept {
            const std::size_t bytes = sizeof(SharedText) + text->capacity;
            text->~SharedText();
            block_pool::deallocate(text, bytes);
        }
    };
    //! The message of an undefined value.
    struct SharedHint : Shared {
        explicit SharedHint(std::string t) : text(std::move(t)) {}
        std::string text;
    };
    //! A host object or function, or what keeps a referenced value alive, held through its shared_ptr.
    struct SharedHost : Shared {
        explicit SharedHost(std::shared_ptr<void> p) : ptr(std::move(p)) {}
        std::shared_ptr<void> ptr;
    };
    //! A host object held by values alone (make_object).
    template <class T> struct ObjectHolder : Shared {
        template <class... A> explicit ObjectHolder(A&&... a) : obj(std::forward<A>(a)...) {}
        T obj;
    };
    void copy_head(const Val& o) {
        kind_ = o.kind_;
        markup_ = o.markup_;
        len_ = o.len_;
        std::memcpy(small_, o.small_, sizeof small_);
    }
    static void unref(Shared* p) noexcept {
        if (--p->refs == 0) release(p);
    }

    // A number or pointer lives in bytes 5..12 of `small_` (offset 8 of the value, aligned).
    template <class T> void put(T v) {
        static_assert(sizeof(T) <= 8);
        std::memcpy(small_ + 5, &v, sizeof v);
    }
    template <class T> T get() const {
        T v;
        std::memcpy(&v, small_ + 5, sizeof v);
        return v;
    }
    const Value* j() const { return get<const Value*>(); }
    //! Makes this value the text `t`, in a heap text of its own.
    void set_str_shared(std::string_view t);

    Kind kind_ = Kind::Undefined;
    bool markup_ = false;   // texts only
    std::uint8_t len_ = 0;  // the length of a text held in place
    unsigned char small_[13]; // a short text, or (from byte 5) a number or pointer
    Shared* p_ = nullptr; // ListData, DictData, a long text (SharedText), an undefined value's message
                          // (SharedHint), a host object (SharedHost, ObjectHolder; the object's address in
                          // `small_`), function (SharedHost, likewise) or owner of referenced data
    static Val wrap(const Value& v, Shared* owner);
    //! Frees `p` without recursion: a template can nest lists (or maps, namespaces, loops) a million deep,
    //! and freeing such a chain one level per stack frame would overflow the stack.
    static void release(Shared* p) noexcept;
    //! Frees `p` itself (its parts are released in turn).
    static void free_one(Shared* p) noexcept;
    //! Fails as nlohmann's get_ref does for a value that is not a text.
    [[noreturn, gnu::noinline]] std::string_view not_a_text() const;
};

inline ListData::~ListData() = default;
inline DictData::~DictData() = default;

//! Positional and keyword arguments of a call.
struct CallArgs {
    ValList args;
    std::vector<std::pair<std::string, Val>> kwargs;
};

class Renderer;

//! Something a template can call: a host function, a bound method, a macro.
class Function {
public:
    virtual ~Function() = default;
    virtual std::string name() const = 0;
    virtual Val call(CallArgs& args, Renderer& r) const = 0;
};

//! A host object: a value of the embedding code with its own member lookup, iteration and text form.
//! Every operation has a default that says "not supported"; an error thrown by any of them aborts the
//! render unchanged.
class Object {
public:
    virtual ~Object() = default;
    virtual std::string type_name() const = 0;
    //! Containers nested in the object, itself included (a namespace); 0 for an object that holds no values.
    virtual std::uint32_t depth() const { return 0; }
    //! `obj.name`: a value, or none when the object has no such attribute (the lookup then tries an item).
    virtual std::optional<Val> attr(std::string_view name) const { return std::nullopt; }
    //! `obj[key]`: a value, or none when the key is missing (the lookup then tries an attribute).
    virtual std::optional<Val> item(const Val& key) const { return std::nullopt; }
    //! The items of a `for` loop, or none when the object is not iterable.
    virtual std::optional<ValList> iterate() const { return std::nullopt; }
    virtual std::optional<std::size_t> length() const { return std::nullopt; }
    virtual std::optional<bool> contains(const Val& key) const { return std::nullopt; }
    virtual bool truthy() const {
        auto n = length();
        return !n || *n > 0;
    }
    virtual std::string str() const = 0;
    virtual std::string repr() const { return str(); }
    //! `{% set obj.name = value %}`; false when the object does not take attributes.
    virtual bool set_attr(std::string_view name, Val value) { return false; }
    //! The stored value of attribute `name`, for a change in place that nothing else can see; null when the
    //! object does not take attributes or lacks this one.
    virtual Val* attr_slot(std::string_view name) { return nullptr; }
};

//! Raises `depth`, the depth of a container, to hold `item`; fails past max_value_depth.
void hold_depth(std::uint32_t& depth, const Val& item);

//! The entry `key` of the map `m` (held in key order, searched in place), or null.
const Value* find_key(const Value& m, std::string_view key);

const Val* arg_by_name(const CallArgs& a, std::string_view name);
void check_args_slow(const CallArgs& a, std::string_view fn, std::size_t max, std::initializer_list<std::string_view> names);

//! Reads an argument by position or name: the value, or none when not given.
inline const Val* arg(const CallArgs& a, std::size_t pos, std::string_view name) {
    if (pos < a.args.size()) return &a.args[pos];
    return a.kwargs.empty() ? nullptr : arg_by_name(a, name);
}
//! Fails when `a` has more positional arguments than `max` or a keyword not in `names`.
inline void check_args(const CallArgs& a, std::string_view fn, std::size_t max, std::initializer_list<std::string_view> names) {
    if (a.args.size() > max || !a.kwargs.empty()) check_args_slow(a, fn, max, names);
}
//! Whole number of an argument, with a clear error for other kinds.
std::int64_t int_arg(const Val& v, std::string_view what);
//! A float cut to a whole number as Python's int() does; fails for infinity, NaN and values outside the
//! 64-bit range (the engine's whole numbers), never converting those silently.
std::int64_t float_to_int(double d);

//! A host function with no state of the engine.
std::shared_ptr<const Function> make_function(std::string name, std::function<Val(CallArgs&)> fn);

// --- Python semantics --------------------------------------------------------------------------------

//! Throws the UndefinedError that using the undefined value `v` raises.
[[noreturn]] void raise_undefined(const Val& v);

//! Python's type name of a value, for messages ("int", "str", "NoneType").
std::string type_name(const Val& v);
//! Python's truth value (undefined is false).
bool truthy(const Val& v);
//! Python's str() (undefined prints as the empty text).
std::string to_str(const Val& v);
void append_str(std::string& out, const Val& v);
//! Python's repr().
std::string repr(const Val& v);
//! Python's ==.
bool equals(const Val& a, const Val& b);
//! Python's <, <=, >, >= : -1, 0, 1; raises for values that have no order.
int compare(const Val& a, const Val& b, std::string_view op);
//! Items of `for x in v`; raises for a value that is not iterable.
ValList iterate(const Val& v);
//! len(v); raises when `v` has no length.
std::size_t length(const Val& v);
//! Python's `key in container`.
bool contains(const Val& container, const Val& key);

//! A value as plain data (the context dump, tests). Host objects and functions become their text form.
Value to_value(const Val& v);

// --- texts by character ------------------------------------------------------------------------------
//! Number of characters of a UTF-8 text.
std::size_t text_length(std::string_view s);
//! Byte offset of character `i` (clamped to the text's end).
std::size_t char_offset(std::string_view s, std::size_t i);

} // namespace qv::jinja
