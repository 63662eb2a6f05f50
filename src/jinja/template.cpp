/*
 * Renders a parsed template to text by walking its statements and expressions. Each
 * Template::render call goes through render_program, which builds one Renderer over a shared,
 * constant program and lets exec append to a single output string. Names live in a stack of frames
 * linked by parent index, so macro bodies resolve names where they were defined and not where they
 * are called. exec handles statements, eval handles expressions, and print_direct is a shortcut
 * that writes a result straight to the output. Every pushed frame, redirected output and raised
 * call depth has to be undone on the exception path too, because one Renderer carries this state
 * through the whole render. Limits on iterations, time, output size and call depth are checked
 * along the way and end the render with an exception.
 */
#include "jinja/template.h"

#include "common/text.h"
#include "jinja/markup.h"
#include "jinja/parser.h"
#include "jinja/renderer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qv::jinja {

namespace {

//! A macro defined by `{% macro %}`. Its body sees the names of the scope it was defined in (a loop's
//! variables and `loop`, the parameters of an enclosing macro) as they are when it is called; once that
//! scope has ended, only the template's top-level names.
class MacroFn final : public Function {
public:
    // The frame is held as an index, not a pointer, since the frame list can grow and move. An
    // index alone can't tell whether its scope still exists, because popped frames are reused by
    // later scopes, so the shared flag goes with it.
    MacroFn(std::shared_ptr<const MacroDef> def, int frame, std::shared_ptr<bool> alive)
        : def_(std::move(def)), frame_(frame), alive_(std::move(alive)) {}
    std::string name() const override { return def_->name; }
    Val call(CallArgs& args, Renderer& r) const override {
        Val caller;
        // The call block arrives as an ordinary keyword argument named caller. It is taken out of
        // the list here and passed separately, otherwise call_macro would reject it as an unknown
        // keyword or put it among the extra keyword arguments.
        for (auto it = args.kwargs.begin(); it != args.kwargs.end(); ++it)
            if (it->first == "caller") {
                caller = it->second;
                args.kwargs.erase(it);
                break;
            }
        return r.call_macro(*def_, args, *alive_ ? frame_ : 0, caller);
    }

private:
    std::shared_ptr<const MacroDef> def_;
    int frame_;
    std::shared_ptr<bool> alive_;
};

//! `caller` inside a macro called from a `{% call %}` block: renders the block's body in the scope of
//! the block. Valid only while the block runs.
class CallerFn final : public Function {
public:
    CallerFn(std::shared_ptr<const MacroDef> def, int frame, std::shared_ptr<bool> alive)
        : def_(std::move(def)), frame_(frame), alive_(std::move(alive)) {}
    std::string name() const override { return "caller"; }
    Val call(CallArgs& args, Renderer& r) const override {
        if (!*alive_) throw TemplateRuntimeError("caller() used outside of its call block");
        // The body runs with the block's own frame as parent, so it sees the variables around the
        // call block and not those of the macro that calls it. The empty Val means that the
        // block's body has no caller of its own.
        return r.call_macro(*def_, args, frame_, Val());
    }

private:
    std::shared_ptr<const MacroDef> def_;
    int frame_;
    std::shared_ptr<bool> alive_;
};

//! The `loop` variable of a for loop.
class LoopObject final : public Object, public std::enable_shared_from_this<LoopObject> {
public:
    //! `items`: the sequence the loop runs over (a list, or a referenced array read in place).
    LoopObject(Val items, Renderer& renderer) : items_(std::move(items)), renderer_(renderer) {}
    std::size_t index0 = 0;

    std::string type_name() const override { return "LoopContext"; }
    std::optional<Val> attr(std::string_view name) const override {
        // Signed copies let the first and last positions be tested without unsigned wraparound:
        // with an empty sequence n - 1 is -1 and not a huge number.
        const auto n = static_cast<std::int64_t>(items_.seq_size());
        const auto i = static_cast<std::int64_t>(index0);
        // the usual three first
        if (name.size() == 4 && std::memcmp(name.data(), "last", 4) == 0) return Val::boolean(i == n - 1);
        if (name == "first") return Val::boolean(i == 0);
        if (name == "index") return Val::integer(i + 1);
        if (name == "index0") return Val::integer(i);
        // Counts down to 1 at the last item, while revindex0 counts down to 0. With three items at
        // index0 0, revindex is 3 and revindex0 is 2.
        if (name == "revindex") return Val::integer(n - i);
        if (name == "revindex0") return Val::integer(n - i - 1);
        if (name == "length") return Val::integer(n);
        if (name == "depth") return Val::integer(1);
        if (name == "depth0") return Val::integer(0);
        if (name == "previtem")
            return i > 0 ? items_.seq_at(index0 - 1) : Val::undefined("there is no previous item");
        if (name == "nextitem")
            return i + 1 < n ? items_.seq_at(index0 + 1) : Val::undefined("there is no next item");
        if (name == "changed") {
            // true when the arguments differ from those of the last call (the first call included)
            return Val::function(make_function("changed", [self = shared_from_this()](CallArgs& a) {
                if (!a.kwargs.empty()) throw TemplateRuntimeError("changed() takes no keyword arguments");
                // The positional arguments are compared as one tuple, so a different number of
                // arguments counts as a change as well.
                Val now = Val::list(a.args, SeqKind::Tuple);
                if (self->last_changed_ && equals(*self->last_changed_, now)) return Val::boolean(false);
                if (!self->last_changed_) {
                    // the arguments may hold this object (`loop.changed([loop])`), a cycle no count of
                    // references frees: they go when the render ends
                    self->renderer_.on_finish([weak = std::weak_ptr<const LoopObject>(self)] {
                        if (auto alive = weak.lock()) alive->last_changed_.reset();
                    });
                }
                self->last_changed_ = std::move(now);
                return Val::boolean(true);
            }));
        }
        if (name == "cycle") {
            // The position is copied when the attribute is read, so a cycle function that the
            // template stores keeps giving the item for that iteration even after the loop moves
            // on.
            const std::size_t at = index0;
            return Val::function(make_function("cycle", [at](CallArgs& a) {
                if (a.args.empty()) throw TemplateRuntimeError("no items for cycling given");
                // Wraps around the argument list: at index0 4 with three arguments, 4 % 3 is 1, so
                // the second one is returned. The check above keeps the modulus from being zero.
                return a.args[at % a.args.size()];
            }));
        }
        // No value here means that the name is unknown. Renderer::getattr then tries item() and
        // finally makes an undefined value, so a wrong loop attribute doesn't throw at this point.
        return std::nullopt;
    }
    std::string str() const override { return fmt::format("<LoopContext {}/{}>", index0 + 1, items_.seq_size()); }

private:
    Val items_;
    Renderer& renderer_;
    mutable std::optional<Val> last_changed_; // the arguments of the last changed() call
};

// Builds the text that an undefined value carries until something uses it in a way that raises.
// String keys are worded as attributes and other keys, such as an index, as elements.
std::string undefined_attr_message(const Val& obj, const Val& key) {
    const std::string owner = obj.is_none() ? "None" : fmt::format("'{} object'", type_name(obj));
    if (key.is_str()) return fmt::format("{} has no attribute {}", owner, repr(key));
    return fmt::format("{} has no element {}", owner, repr(key));
}

// These three return true on overflow and leave a wrapped result in r, so the caller has to test
// the return value before it uses r. Plain signed arithmetic would be undefined behaviour in the
// same case.
bool add_overflow(std::int64_t a, std::int64_t b, std::int64_t& r) { return __builtin_add_overflow(a, b, &r); }
bool sub_overflow(std::int64_t a, std::int64_t b, std::int64_t& r) { return __builtin_sub_overflow(a, b, &r); }
bool mul_overflow(std::int64_t a, std::int64_t b, std::int64_t& r) { return __builtin_mul_overflow(a, b, &r); }

[[noreturn]] void overflow() { throw TemplateRuntimeError("integer result too large"); }

[[noreturn]] void unsupported(std::string_view op, const Val& a, const Val& b) {
    // An undefined operand raises its own error first, because its message names the missing
    // variable or attribute, which tells more than a type mismatch. The left operand is looked at
    // before the right.
    if (a.is_undefined()) raise_undefined(a);
    if (b.is_undefined()) raise_undefined(b);
    throw TemplateRuntimeError(
        fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
}

// Booleans take part in arithmetic as 0 and 1, so true + 1 is 2.
bool numeric(const Val& v) { return v.is_bool() || v.is_number(); }

//! Python's slice index adjustment.
void adjust_slice(std::int64_t n, std::optional<std::int64_t> start, std::optional<std::int64_t> stop,
                  std::int64_t step, std::int64_t& s0, std::int64_t& s1) {
    // Negative bounds count from the end, and everything is then clamped to 0..n, so the caller's
    // loop can index without further checks. For n = 5 and the slice [1:-1], s0 is 1 and s1
    // becomes -1 + 5 = 4, which gives items 1 to 3.
    if (step > 0) {
        s0 = start ? *start : 0;
        s1 = stop ? *stop : n;
        if (s0 < 0) s0 = std::max<std::int64_t>(0, s0 + n);
        if (s1 < 0) s1 = std::max<std::int64_t>(0, s1 + n);
        s0 = std::min(s0, n);
        s1 = std::min(s1, n);
    } else {
        // Going backwards, the bounds are clamped to -1..n-1, where -1 means one step before the
        // first item. For n = 5 and [::-1], s0 is 4 and s1 is -6 + 5 = -1, so the loop visits 4,
        // 3, 2, 1, 0. The default stop is -n - 1 because a plain -1 would be read as the last item
        // and give an empty slice.
        s0 = start ? *start : n - 1;
        s1 = stop ? *stop : -n - 1;
        if (s0 < 0) s0 = std::max<std::int64_t>(-1, s0 + n);
        if (s1 < 0) s1 = std::max<std::int64_t>(-1, s1 + n);
        s0 = std::min(s0, n - 1);
        s1 = std::min(s1, n - 1);
    }
}

} // namespace

// --- Template ------------------------------------------------------------------------------------------

Template::Template(std::string_view source) : program_(parse(source)) {}

namespace {

std::string render_program(const Program& program, const Vars* vars, const Value* var_map, const Limits& limits,
                           const SqlLiteral* sql_literal = nullptr) {
    std::string out;
    // The reservation follows the size of an earlier output but never goes above the output limit,
    // so a small limit isn't answered with a large allocation.
    out.reserve(std::min(program.output_hint.load(std::memory_order_relaxed), limits.max_output));
    {
        Renderer r(vars, var_map, limits, out);
        r.set_sql_literal(sql_literal);
        r.exec(program.body);
    }
    // Leaves an eighth of headroom for a slightly longer next result and stops at 1 MiB: an output
    // of 8000 bytes sets the hint to 9000. Relaxed order is enough, as the number only guides a
    // reservation and no other data depends on it. A render that throws doesn't get here and
    // leaves the old hint.
    program.output_hint.store(std::min<std::size_t>(out.size() + out.size() / 8, 1u << 20), std::memory_order_relaxed);
    return out;
}

} // namespace

std::string Template::render(const Vars& vars, const Limits& limits) const {
    return render_program(*program_, &vars, nullptr, limits);
}

std::string Template::render(const Vars& vars, const SqlLiteral& sql_literal, const Limits& limits) const {
    return render_program(*program_, &vars, nullptr, limits, &sql_literal);
}

std::string Template::render(const Value& vars, const Limits& limits) const {
    // A value that isn't an object has no names to offer, so it is treated as no variables at all
    // and lookups go on to the globals.
    return render_program(*program_, nullptr, vars.is_object() ? &vars : nullptr, limits);
}

// --- Renderer ------------------------------------------------------------------------------------------

namespace {

//! The buffers of the last render on this thread (frames, argument lists, texts), handed to the next one
//! instead of being made again: renders are many and alike.
struct SpareBuffers {
    std::vector<Renderer::Frame> frames;
    std::vector<ValList> args;
    std::vector<std::string> texts;
};
// One set per thread, so it needs no lock. The lists come back empty of values but with their
// capacity, which is the whole point of keeping them.
thread_local SpareBuffers spare_buffers;

} // namespace

Renderer::Renderer(const Vars* vars, const Value* var_map, const Limits& limits, std::string& out)
    : vars_(vars), var_map_(var_map), limits_(limits), out_(&out),
      deadline_(std::chrono::steady_clock::now() + limits.max_time) {
    // A render inside a render (a host function that renders) finds the buffers taken and makes its own.
    frames_ = std::move(spare_buffers.frames);
    spare_args_ = std::move(spare_buffers.args);
    spare_texts_ = std::move(spare_buffers.texts);
    // Frame 0 is the template's top-level scope and must exist for the whole render: parent -1
    // ends every lookup chain there, and macros whose defining scope is gone fall back to it. A
    // reused list already has this frame, so only its parent is set again.
    if (frames_.empty()) frames_.push_back(Frame{{}, -1, nullptr});
    frames_[0].parent = -1;
    frames_used_ = 1;
}

Renderer::~Renderer() {
    // Runs before the frames are cleared, so a callback still finds the objects that the variables
    // keep alive. LoopObject uses it to break reference cycles.
    for (auto& fn : on_finish_) fn();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
        Frame& f = frames_[i];
        // A frame may still carry a flag here, above all frame 0, which is never popped. Setting
        // it to false tells any function object that outlives the render that the frame index
        // means nothing now.
        if (f.alive) *f.alive = false;
        f.alive.reset();
        f.vars.clear(); // the values go, the room for them stays
    }
    // Keeps one deeply nested render from pinning its memory to the thread for good.
    if (frames_.size() > 64) frames_.resize(64);
    spare_buffers.frames = std::move(frames_);
    spare_buffers.args = std::move(spare_args_);
    spare_buffers.texts = std::move(spare_texts_);
}

void Renderer::count_iterations(std::size_t n) {
    // The count runs over the whole render and not per loop, so nested loops add up: 100 outer
    // passes over 100 items count 10000 for the inner loop alone. Callers that build lists call
    // this before they build, so the limit stops the work before the memory is spent.
    iterations_ += n;
    if (iterations_ > limits_.max_iterations)
        throw TemplateRuntimeError(
            fmt::format("the template exceeds the limit of {} loop iterations", limits_.max_iterations));
    charge(n);
}

void Renderer::check_clock() {
    constexpr std::size_t kWorkPerClockRead = 4096;
    // Refilled before the clock is read, so that reading the clock is paid for by a batch of work
    // and not by each small step.
    work_before_clock_ = kWorkPerClockRead;
    if (std::chrono::steady_clock::now() > deadline_)
        throw TemplateRuntimeError(fmt::format("the template runs longer than the limit of {} ms",
                                               limits_.max_time.count()));
}

void Renderer::output_too_large() const {
    throw TemplateRuntimeError(fmt::format("the template output exceeds the limit of {} bytes", limits_.max_output));
}

// The parent is passed in because it isn't always the current top: blocks and loops pass top_,
// while a macro call passes the frame of its definition. The return value is the former top and
// must be handed to the matching pop_frame, which can't work it out from the parent.
int Renderer::push_frame(int parent) {
    // Frames are kept when popped, with their lists of names, and used again: a loop or a macro call
    // pushes one every time.
    const int saved = top_;
    if (frames_used_ == frames_.size()) frames_.push_back(Frame{{}, -1, nullptr});
    // The reference is taken after the list may have grown, since growing it moves the frames.
    Frame& f = frames_[frames_used_];
    f.parent = parent;
    top_ = static_cast<int>(frames_used_++);
    return saved;
}

void Renderer::pop_frame(int saved_top) {
    // Takes the most recently pushed frame, so pops have to run in exact reverse order of the
    // pushes, on exceptions too.
    Frame& f = frames_[--frames_used_];
    // The slot will soon serve another scope under the same index. Macros defined in this scope
    // share the flag and learn from it that they must not use the index again. The reset gives the
    // next scope a flag of its own.
    if (f.alive) {
        *f.alive = false;
        f.alive.reset();
    }
    f.vars.clear();
    top_ = saved_top;
}

namespace {

// The names the renderer sets itself (frames refer to the names they hold).
const std::string loop_name = "loop", varargs_name = "varargs", kwargs_name = "kwargs", caller_name = "caller";

//! Name equality for the short names of templates: lengths and first bytes differ in most misses.
inline bool same_name(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char *x = a.data(), *y = b.data();
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

} // namespace

// Finds a name without copying its value, among the frames and the list of variables given to the
// render. Null means only that it isn't in those two places: the name may still be in the variable
// map or the globals, which lookup tries. The pointer goes stale once the variables change, so
// callers that evaluate anything else before they finish with the value copy it first.
inline const Val* Renderer::lookup_local(const std::string& name) const {
    for (int i = top_; i >= 0; i = frames_[static_cast<std::size_t>(i)].parent) {
        for (const auto& [k, v] : frames_[static_cast<std::size_t>(i)].vars)
            if (same_name(*k, name)) return &v;
    }
    if (vars_) {
        // Searched from the back, so of two entries with the same name the later one wins, here
        // and in lookup.
        for (auto it = vars_->rbegin(); it != vars_->rend(); ++it)
            if (it->first == name) return &it->second;
    }
    return nullptr;
}

// Tries the innermost frame first, then its parents, the given variables or variable map, and the
// globals. A name found nowhere gives an undefined value and no exception, so that tests and
// filters can still deal with it.
Val Renderer::lookup(const std::string& name) {
    for (int i = top_; i >= 0; i = frames_[static_cast<std::size_t>(i)].parent) {
        for (const auto& [k, v] : frames_[static_cast<std::size_t>(i)].vars)
            if (same_name(*k, name)) return v;
    }
    if (vars_) {
        for (auto it = vars_->rbegin(); it != vars_->rend(); ++it)
            if (it->first == name) return it->second;
    }
    if (var_map_)
        if (const Value* v = find_key(*var_map_, name)) return Val::ref(*v);
    if (auto g = global(name)) return *g;
    return Val::undefined(fmt::format("'{}' is undefined", name));
}

void Renderer::assign(const std::string& name, Val v) {
    // Only the current frame is written. A name that exists further out is shadowed and not
    // changed, which is why a plain set in a loop body doesn't reach the scope around the loop.
    auto& vars = frames_[static_cast<std::size_t>(top_)].vars;
    for (auto& [k, val] : vars)
        if (same_name(*k, name)) {
            val = std::move(v);
            return;
        }
    // The frame keeps a pointer to the name and not a copy, so the string must outlive the frame.
    // Names from the parsed program and the constants above do; a temporary string would not.
    vars.emplace_back(&name, std::move(v));
}

void Renderer::assign_target(const Target& t, Val v) {
    if (!t.unpack) {
        assign(t.names[0], std::move(v));
        return;
    }
    ValList items = iterate(v);
    // The count is checked before anything is assigned, so a failed unpack leaves the variables as
    // they were. Two names and the value [1, 2, 3] give "too many values to unpack (expected 2)".
    if (items.size() != t.names.size())
        throw TemplateRuntimeError(items.size() < t.names.size()
                                       ? fmt::format("not enough values to unpack (expected {}, got {})",
                                                     t.names.size(), items.size())
                                       : fmt::format("too many values to unpack (expected {})", t.names.size()));
    for (std::size_t i = 0; i < items.size(); ++i) assign(t.names[i], std::move(items[i]));
}

// Appends to whatever out_ points to, which inside capture is a temporary buffer and not the final
// output. Strings go in directly, other values through their text form.
void Renderer::emit(const Val& v) {
    if (v.is_str()) out_->append(v.as_str());
    else append_str(*out_, v);
    check_output();
}

//! The arguments of one call, in a list taken from the renderer's spare lists and given back after the
//! call: calls are many and their argument lists short-lived.
class Renderer::PooledArgs {
public:
    explicit PooledArgs(Renderer& r) : r_(r) {
        if (!r_.spare_args_.empty()) {
            // Each nested call takes a list of its own, so evaluating the arguments of an inner
            // call can't disturb those being collected for the outer one.
            args.args = std::move(r_.spare_args_.back());
            r_.spare_args_.pop_back();
        }
    }
    ~PooledArgs() {
        // Clearing drops the values at once but keeps the capacity. The cap of 64 bounds what is
        // stored after deep nesting; a list beyond it is simply freed.
        args.args.clear();
        if (r_.spare_args_.size() < 64) r_.spare_args_.push_back(std::move(args.args));
    }
    PooledArgs(const PooledArgs&) = delete;
    PooledArgs& operator=(const PooledArgs&) = delete;
    CallArgs args;

private:
    Renderer& r_;
};

// Formats text % (a, b, ...) without making a tuple value: the items are evaluated straight into a
// pooled list. The text must be a string and the right operand a tuple expression, which both
// callers check first.
void Renderer::format_tuple(const Val& text, const Expr& e, std::string& out) {
    const Expr& tuple = *e.b;
    PooledArgs pooled(*this);
    auto& items = pooled.args.args;
    items.reserve(tuple.args.size());
    for (const auto& item : tuple.args) items.push_back(eval(*item));
    // The prepared plan is tried only for plain text. If it declines, the general formatter takes
    // the same items, so nothing is evaluated twice.
    if (e.percent && !text.is_markup() && percent_format_planned(*this, *e.percent, items.data(), items.size(), out)) return;
    percent_format_items(*this, text.as_str(), items.data(), items.size(), false, text.is_markup(), out);
}

// Handles a split call followed directly by a join filter. With out set the result is written
// there and an empty Val comes back; with out null the joined text is the return value. The text,
// the separator and the join argument are evaluated once, in this order, whichever path is taken
// below.
Val Renderer::split_join(const Expr& e, std::string* out) {
    const Expr& split_call = *e.a;
    const Val text = eval(*split_call.a->a);
    charge_for(text);
    const Val sep = eval(*split_call.args[0]);
    Val with_arg;
    if (!e.args.empty()) with_arg = e.fixed_args ? e.fixed.args[0] : eval(*e.args[0]);
    const bool has_with = !e.args.empty();
    // Replacement gives the same result only for plain text, a non-empty separator and a string to
    // join with: "a,b,c" split at "," and joined with "-" is "a-b-c". Anything else goes the long
    // way, so that errors and escaping come from the real split and join.
    if (text.is_str() && !text.is_markup() && sep.is_str() && !sep.as_str().empty() && (!has_with || with_arg.is_str())) {
        // split, then joined: each separator replaced, the same text without the list
        const std::string_view with = has_with ? with_arg.as_str() : std::string_view();
        if (out) {
            append_replaced(*this, text.as_str(), sep.as_str(), with, *out);
            return Val();
        }
        ScratchText joined(*this);
        append_replaced(*this, text.as_str(), sep.as_str(), with, joined.text);
        return Val::text(joined.text);
    }
    // The general path uses the values already evaluated and never goes back to their expressions.
    PooledArgs split_args(*this);
    split_args.args.args.push_back(sep);
    Val parts = call(getattr(text, "split"), split_args.args);
    PooledArgs join_args(*this);
    if (has_with) join_args.args.args.push_back(with_arg);
    Val joined = e.filter(*this, parts, join_args.args);
    if (!out) return joined;
    emit(joined);
    return Val();
}

// Returns false only before it has evaluated anything, because exec then evaluates the whole
// expression from the start and side effects would otherwise happen twice. Once evaluation has
// begun, each case has to finish the output itself and reach the return of true.
bool Renderer::print_direct(const Expr& e) {
    // What these expressions make is printed and dropped: it is written to the output instead.
    switch (e.kind) {
    case ExprKind::Filter: {
        if (e.split_join) {
            split_join(e, out_);
            break;
        }
        if (!e.emit || !e.fixed_args || !e.a) return false;
        Val subject = eval(*e.a);
        charge_for(subject);
        // When the direct writer declines, the ordinary filter gets the same subject and its
        // result is printed.
        if (!e.emit(*this, subject, e.fixed, *out_)) emit(e.filter(*this, subject, e.fixed));
        break;
    }
    case ExprKind::Binary: {
        if (e.name != "%") return false;
        const Val a = eval(*e.a);
        // The tuple on the right must not be evaluated yet, as format_tuple does that item by
        // item.
        if (a.is_str() && e.b->kind == ExprKind::Tuple) {
            format_tuple(a, e, *out_);
            break;
        }
        const Val b = eval(*e.b);
        if (a.is_str()) percent_format_into(*this, a.as_str(), b, a.is_markup(), *out_);
        else emit(binary(e.name, a, b));
        break;
    }
    case ExprKind::Call: {
        const Expr& callee = *e.a;
        if (callee.kind != ExprKind::Getattr || callee.name != "format" || !callee.text_method) return false;
        const Val* local = callee.a->kind == ExprKind::Name ? lookup_local(callee.a->name) : nullptr;
        // A local that isn't a string can have a format member of its own, so this call is left to
        // eval_call. Only a lookup has happened so far, which makes returning false harmless.
        if (local && !local->is_str()) return false;
        // Copied because evaluating the arguments may run a macro or otherwise change the variable
        // behind the pointer.
        const Val text = local ? *local : eval(*callee.a);
        PooledArgs pooled(*this);
        eval_args(e, pooled.args);
        if (text.is_str() && !text.is_markup()) {
            brace_format_into(*this, text.as_str(), pooled.args, false, *out_);
        } else {
            Val fn = getattr(text, callee.name);
            emit(call(fn, pooled.args));
        }
        break;
    }
    case ExprKind::Concat:
        for (const auto& a : e.args) {
            // Each piece is written before the next one is evaluated, and the limit is checked in
            // between, so a long chain stops early.
            append_str(*out_, eval(*a));
            check_output();
        }
        break;
    default: return false;
    }
    check_output();
    return true;
}

// Runs the body with out_ pointing at a local buffer and returns what was written. The old target
// must be restored before an exception leaves, or out_ would point to a string that no longer
// exists.
std::string Renderer::capture(const Body& body) {
    std::string buf;
    std::string* saved = out_;
    out_ = &buf;
    try {
        exec(body);
    } catch (...) {
        out_ = saved;
        throw;
    }
    out_ = saved;
    return buf;
}

// As capture, but with a scope of its own: names set in the body are gone afterwards. The filters
// of set and filter blocks run after this returns, so their arguments are evaluated in the outer
// scope.
std::string Renderer::capture_scoped(const Body& body) {
    const int saved = push_frame(top_);
    try {
        std::string text = capture(body);
        pop_frame(saved);
        return text;
    } catch (...) {
        pop_frame(saved);
        throw;
    }
}

void Renderer::exec(const Body& body) {
    for (const auto& sp : body) {
        const Stmt& s = *sp;
        try {
            switch (s.kind) {
            case StmtKind::Output:
                out_->append(s.text);
                check_output();
                break;
            case StmtKind::Print: {
                const Expr& e = *s.expr;
                // a name set by the template or given to the render prints in place, without a copy
                if (e.kind == ExprKind::Name)
                    if (const Val* v = lookup_local(e.name)) {
                        emit(*v);
                        break;
                    }
                if (print_direct(e)) break;
                emit(eval(e));
                break;
            }
            case StmtKind::If: exec_if(s); break;
            case StmtKind::For: exec_for(s); break;
            case StmtKind::Set: {
                // Goes first because it evaluates the expression itself. When it returns false it
                // has evaluated nothing, and the ordinary assignment below starts afresh.
                if (s.target.appends && append_in_place(s)) break;
                Val v = eval(*s.expr);
                if (!s.target.attr.empty()) {
                    // Looked up after the value was evaluated, so a macro that the value calls can
                    // still replace the variable. Attribute assignment changes the object itself,
                    // which lets a namespace carry results out of a loop.
                    Val ns = lookup(s.target.names[0]);
                    if (!ns.is_object() || !ns.object()->set_attr(s.target.attr, std::move(v)))
                        throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
                } else {
                    assign_target(s.target, std::move(v));
                }
                break;
            }
            case StmtKind::SetBlock: {
                Val v = Val::str(capture_scoped(s.body));
                for (const auto& f : s.filters) v = eval_filter(*f, std::move(v));
                assign_target(s.target, v);
                break;
            }
            case StmtKind::Macro:
                // The macro remembers the current frame and its liveness flag, which ties it to
                // the scope where this statement runs.
                assign(s.macro->name, Val::function(std::make_shared<MacroFn>(s.macro, top_, frame_alive())));
                break;
            case StmtKind::CallBlock: exec_call_block(s); break;
            case StmtKind::FilterBlock: {
                Val v = Val::str(capture_scoped(s.body));
                for (const auto& f : s.filters) v = eval_filter(*f, std::move(v));
                emit(v);
                break;
            }
            case StmtKind::With: {
                // All values are evaluated before the new frame exists, so they see the outer
                // names only. With a=1, b=a gives b the outer a and not 1.
                ValList values;
                for (const auto& [name, e] : s.assigns) values.push_back(eval(*e));
                const int saved = push_frame(top_);
                for (std::size_t i = 0; i < values.size(); ++i) assign(s.assigns[i].first, std::move(values[i]));
                try {
                    exec(s.body);
                } catch (...) {
                    pop_frame(saved);
                    throw;
                }
                pop_frame(saved);
                break;
            }
            }
        } catch (UndefinedError& e) {
            // A line already set comes from a statement nested deeper, which is the more exact
            // place, so the error passes through unchanged. The message thus gets one line suffix,
            // however many blocks it leaves.
            if (e.line) throw;
            // Built as the same exception type as the one caught, so outer code can still tell an
            // undefined name from other runtime errors.
            UndefinedError located(fmt::format("{} (line {})", e.what(), s.line));
            located.line = s.line;
            throw located;
        } catch (TemplateRuntimeError& e) {
            if (e.line) throw;
            TemplateRuntimeError located(fmt::format("{} (line {})", e.what(), s.line));
            located.line = s.line;
            throw located;
        }
    }
}

std::shared_ptr<bool> Renderer::frame_alive() {
    // Made only when a macro is defined in the frame, since most frames never need it, and shared
    // by all macros of that scope.
    auto& token = frames_[static_cast<std::size_t>(top_)].alive;
    if (!token) token = std::make_shared<bool>(true);
    return token;
}

bool Renderer::append_in_place(const Stmt& s) {
    // `{% set ns.items = ns.items + [...] %}`, the usual way to collect in a loop: when the namespace holds
    // the list alone, the new items are appended to it instead of copying it into a new list each time.
    const Val* ns = lookup_local(s.target.names[0]);
    Object* obj = ns ? ns->object() : nullptr;
    Val* slot = obj ? obj->attr_slot(s.target.attr) : nullptr;
    // Appending in place is allowed only if nobody else can see the list. If another variable held
    // it too, that variable would change along with the namespace.
    if (!slot || !slot->unique_list() || slot->seq_kind() != SeqKind::List) return false;
    // The second reference also guards the evaluation below: a nested append to the same attribute
    // finds the list shared and stores a new one instead. The identity checks that follow then
    // notice the replacement.
    Val left = *slot; // evaluated first, as the expression would; now shared by two
    const Expr& added = *s.expr->b;
    if (added.kind == ExprKind::List) {
        // `ns.items + [a, b]`: the items are evaluated and appended, without a list made for them
        ValList values;
        values.reserve(added.args.size());
        for (const auto& item : added.args) values.push_back(eval(*item));
        slot = obj->attr_slot(s.target.attr); // an item may have run a macro that changed the namespace
        if (slot && slot->same_data(left)) {
            // Dropped before the uniqueness test, as this reference alone would make the list look
            // shared.
            left = Val();
            if (ListData* items = slot->unique_list()) {
                // Counted before the first append, so going over the limit leaves the list
                // unchanged.
                count_iterations(values.size());
                for (auto& value : values) {
                    // Uses the value before it is moved into the list, as there would be nothing
                    // left to look at afterwards.
                    hold_depth(items->depth, value);
                    items->items.push_back(std::move(value));
                }
                return true;
            }
        }
        // Reached when the list was replaced or became shared during evaluation. The old contents
        // are still what the expression read first: left if it is still held, otherwise the slot,
        // which was just shown to be the same list. The items are already evaluated and only get
        // wrapped.
        obj->set_attr(s.target.attr, binary("+", left.is_undefined() ? *slot : left, Val::list(std::move(values))));
        return true;
    }
    Val right = eval(added);
    if (!right.is_seq() || right.seq_kind() != SeqKind::List) {
        Val v = binary("+", left, right); // fails as the expression would
        obj->set_attr(s.target.attr, std::move(v));
        return true;
    }
    slot = obj->attr_slot(s.target.attr); // the right side may have run a macro that changed the namespace
    if (!slot || !slot->same_data(left)) {
        obj->set_attr(s.target.attr, binary("+", left, right));
        return true;
    }
    left = Val(); // the namespace holds the list alone again
    ListData* items = slot->unique_list();
    // The right side can be holding this very list, as in ns.items + ns.items. Appending would
    // then read from the list while it grows, so a new one is built.
    if (!items) {
        obj->set_attr(s.target.attr, binary("+", *slot, right));
        return true;
    }
    const std::size_t n = right.seq_size();
    count_iterations(n);
    // Keeps the recorded depth at least as large as that of the appended items. A right side
    // without list data of its own has no depth to add.
    if (const ListData* added_items = right.list_data()) items->depth = std::max(items->depth, added_items->depth);
    for (std::size_t i = 0; i < n; ++i) items->items.push_back(right.seq_at(i));
    return true;
}

bool Renderer::eval_truth(const Expr& e) {
    // Handles negation directly, so a condition such as not x needs no boolean value made for it.
    if (e.kind == ExprKind::Not) return !eval_truth(*e.a);
    return truthy(eval(e));
}

void Renderer::exec_if(const Stmt& s) {
    // Conditions are evaluated in order until one holds, and later ones are not touched. No frame
    // is pushed, so names set inside a branch stay visible after the if.
    for (const auto& [cond, body] : s.branches) {
        if (eval_truth(*cond)) {
            exec(body);
            return;
        }
    }
    exec(s.else_body);
}

void Renderer::exec_for(const Stmt& s) {
    // Evaluated before the loop's frame is pushed, so the expression can't see the loop variables.
    Val iterable = eval(*s.expr);
    // A list is read in place (host data does not change during a render, and a template's lists change
    // only when nothing else holds them, which this loop does); anything else is collected into a list.
    Val items = !s.cond && iterable.is_seq() ? std::move(iterable) : Val::list(iterate(iterable));
    std::size_t count = items.seq_size();
    const int saved = push_frame(top_);
    try {
        // The condition is applied to all items before the first body runs, so loop.length,
        // loop.last and the like describe the kept items only: of [1, 2, 3, 4] filtered to even
        // numbers, the length is 2. The new loop variable isn't set yet, so loop in the condition
        // means that of an enclosing loop.
        if (s.cond) {
            ValList kept;
            for (std::size_t i = 0; i < count; ++i) {
                Val item = items.seq_at(i);
                assign_target(s.target, item);
                if (truthy(eval(*s.cond))) kept.push_back(std::move(item));
            }
            items = Val::list(std::move(kept));
            count = items.seq_size();
            // Removes the last item tested, so the body's first iteration starts with an empty
            // frame.
            frames_[static_cast<std::size_t>(top_)].vars.clear();
        }
        // Charged for the full length up front: a loop that can't finish within the limit fails
        // before its first iteration.
        count_iterations(count);
        auto loop = std::make_shared<LoopObject>(items, *this);
        const Val loop_val = Val::object(loop);
        // The loop's own names come first in the frame, followed by loop. A target of two names
        // gives 3 slots, and everything after them was set by the body.
        const std::size_t slots = s.target.names.size() + 1;
        for (std::size_t i = 0; i < count; ++i) {
            // Every iteration starts with a fresh scope: what the body set before is gone. The slots of the
            // loop variables stay and are overwritten.
            auto& vars = frames_[static_cast<std::size_t>(top_)].vars;
            if (vars.size() > slots) vars.erase(vars.begin() + static_cast<std::ptrdiff_t>(slots), vars.end());
            charge(1);
            loop->index0 = i;
            // Fails in the first iteration, where the frame is empty, and after a body that set
            // loop to something else. Both are then assigned by name again.
            if (!s.target.unpack && vars.size() == 2 && vars[1].second.object() == loop.get()) {
                // the slots of the last iteration, in place: the loop variable, then `loop`, still unchanged
                vars[0].second = items.seq_at(i);
            } else {
                assign_target(s.target, items.seq_at(i));
                assign(loop_name, loop_val);
            }
            exec(s.body);
        }
    } catch (...) {
        pop_frame(saved);
        throw;
    }
    pop_frame(saved);
    // Runs after the frame is gone, so the else part sees the outer scope. The count is the one
    // after filtering, so a loop whose condition rejects every item gets here as well.
    if (count == 0) exec(s.else_body);
}

void Renderer::exec_call_block(const Stmt& s) {
    // The flag limits caller to the duration of this call. A macro could store caller in a
    // namespace, and without the flag a later call would render with a frame index that may belong
    // to another scope by then.
    auto alive = std::make_shared<bool>(true);
    const Val caller = Val::function(std::make_shared<CallerFn>(s.macro, top_, alive));
    Val result;
    try {
        result = eval_call(*s.expr, &caller);
    } catch (...) {
        *alive = false;
        throw;
    }
    *alive = false;
    // Printed last, so the block's output appears only if the whole call succeeds.
    emit(result);
}

Val Renderer::call_macro(const MacroDef& m, CallArgs& args, int parent_frame, const Val& caller) {
    // Tested before the depth is raised, so this throw needs no cleanup. Together with the
    // argument check below it comes before the try block, whose handler undoes both the depth and
    // the frame.
    if (call_depth_ >= limits_.max_call_depth)
        throw TemplateRuntimeError(fmt::format("macro calls nested deeper than {}", limits_.max_call_depth));
    count_iterations(1); // calls that each make more calls add up like nested loops
    const auto nparams = m.params.size();
    if (args.args.size() > nparams && !m.uses_varargs)
        throw TemplateRuntimeError(fmt::format("macro '{}' takes not more than {} argument(s)", m.name, nparams));
    ++call_depth_;
    // Arguments were evaluated by the caller in its own scope. From here on names resolve through
    // the parent frame, where the macro was defined.
    const int saved = push_frame(parent_frame);
    std::string text;
    try {
        // Records which parameters have a value, so a keyword can't silently replace a positional
        // argument and only the missing ones get their default.
        std::vector<bool> given(nparams, false);
        for (std::size_t i = 0; i < std::min(nparams, args.args.size()); ++i) {
            assign(m.params[i].first, args.args[i]);
            given[i] = true;
        }
        DictData extra;
        for (auto& [k, v] : args.kwargs) {
            std::size_t i = 0;
            while (i < nparams && m.params[i].first != k) ++i;
            if (i < nparams) {
                if (given[i]) throw TemplateRuntimeError(fmt::format("macro '{}' got multiple values for argument '{}'", m.name, k));
                assign(m.params[i].first, v);
                given[i] = true;
            } else if (m.uses_kwargs) {
                // Keywords that match no parameter are collected if the body uses kwargs;
                // otherwise they are an error.
                extra.set(Val::str(k), v);
            } else {
                throw TemplateRuntimeError(fmt::format("macro '{}' takes no keyword argument '{}'", m.name, k));
            }
        }
        for (std::size_t i = 0; i < nparams; ++i) {
            if (given[i]) continue;
            const auto& [pname, def] = m.params[i];
            // Defaults are evaluated in the macro's frame after the given arguments are bound,
            // from left to right. With parameters a and b=a, a call with 1 gives b the value 1. A
            // parameter without a default becomes undefined and fails only when the body uses it
            // in a way that raises.
            assign(pname, def ? eval(*def) : Val::undefined(fmt::format("parameter '{}' was not provided", pname)));
        }
        if (m.uses_varargs) {
            ValList rest;
            // Holds what is left after the named parameters: one parameter called with 1, 2, 3
            // gives varargs (2, 3), and an exact call gives an empty tuple.
            for (std::size_t i = nparams; i < args.args.size(); ++i) rest.push_back(args.args[i]);
            assign(varargs_name, Val::list(std::move(rest), SeqKind::Tuple));
        }
        if (m.uses_kwargs) assign(kwargs_name, Val::dict(std::move(extra)));
        // A macro that mentions caller but was called without a block gets an undefined value of
        // its own. This hides a caller from an enclosing scope, which the name lookup would find
        // otherwise.
        if (m.uses_caller || !caller.is_undefined())
            assign(caller_name, caller.is_undefined() ? Val::undefined("No caller defined") : caller);
        // The body writes to a buffer because a macro call is an expression: its text may be
        // filtered, stored or compared before anything is printed.
        text = capture(m.body);
    } catch (...) {
        pop_frame(saved);
        --call_depth_;
        throw;
    }
    pop_frame(saved);
    --call_depth_;
    return Val::str(std::move(text));
}

// --- expressions ---------------------------------------------------------------------------------------

void Renderer::eval_args(const Expr& e, CallArgs& out) {
    out.args.reserve(e.args.size());
    // Positional arguments are evaluated first and keyword arguments after them, each in written
    // order. The list should come in empty, as values are only added.
    for (const auto& a : e.args) out.args.push_back(eval(*a));
    for (const auto& [k, v] : e.kwargs) out.kwargs.emplace_back(k, eval(*v));
}

Val Renderer::eval_filter_args(const Expr& e, Val& subject) {
    PooledArgs pooled(*this);
    eval_args(e, pooled.args);
    return e.filter(*this, subject, pooled.args);
}

// Evaluates the object or function first and the arguments after it. A call block passes its
// caller here, and it travels as a keyword argument that MacroFn::call takes out again.
Val Renderer::eval_call(const Expr& e, const Val* caller) {
    const Expr& callee = *e.a;
    if (callee.kind == ExprKind::Getattr && (callee.text_method || callee.map_method)) {
        // `text.method(...)` and `map.method(...)` are called directly, without a bound method made first
        const Val* local = callee.a->kind == ExprKind::Name ? lookup_local(callee.a->name) : nullptr;
        const Val held = local ? *local : eval(*callee.a); // a copy: the arguments may run a macro
        const Val* obj = &held;
        // Markup strings don't take the direct route, because their methods have to keep or apply
        // escaping. They go through getattr, as do objects, lists and everything else.
        MethodFn method = obj->is_str() && !obj->is_markup() ? callee.text_method
                          : obj->is_dict() ? callee.map_method : nullptr;
        if (method) {
            charge_for(*obj);
            PooledArgs pooled(*this);
            eval_args(e, pooled.args);
            if (caller) pooled.args.kwargs.emplace_back("caller", *caller);
            return method(*this, *obj, pooled.args);
        }
        Val fn = getattr(*obj, callee.name);
        PooledArgs pooled(*this);
        eval_args(e, pooled.args);
        if (caller) pooled.args.kwargs.emplace_back("caller", *caller);
        return call(fn, pooled.args);
    }
    Val fn = eval(callee);
    PooledArgs pooled(*this);
    eval_args(e, pooled.args);
    if (caller) pooled.args.kwargs.emplace_back("caller", *caller);
    return call(fn, pooled.args);
}

Val Renderer::call(const Val& fn, CallArgs& args) {
    if (fn.is_function()) return fn.function()->call(args, *this);
    // Calling an undefined value raises the message of the missing name, so a misspelled macro is
    // reported as undefined and not as an object that can't be called.
    if (fn.is_undefined()) raise_undefined(fn);
    throw TemplateRuntimeError(fmt::format("'{}' object is not callable", type_name(fn)));
}

Val Renderer::apply_filter(std::string_view name, Val value, const CallArgs& args) {
    FilterFn f = find_filter(name);
    if (!f) throw TemplateRuntimeError(fmt::format("No filter named '{}'.", name));
    return f(*this, value, args);
}

bool Renderer::apply_test(std::string_view name, const Val& value, const CallArgs& args) {
    TestFn t = find_test(name);
    if (!t) throw TemplateRuntimeError(fmt::format("No test named '{}'.", name));
    return t(*this, value, args);
}

Val Renderer::getattr(const Val& obj, std::string_view name) {
    // A missing attribute gives an undefined value, but looking further into that value fails
    // here. For a missing b, a.b is still allowed while a.b.c raises.
    if (obj.is_undefined()) raise_undefined(obj);
    if (obj.is_object()) {
        // Objects are asked for an attribute first and for an item second; getitem does it the
        // other way round, so dot and bracket access can differ when both exist.
        if (auto v = obj.object()->attr(name)) return std::move(*v);
        const Val key = Val::str(std::string(name));
        if (auto v = obj.object()->item(key)) return std::move(*v);
        return Val::undefined(undefined_attr_message(obj, key));
    }
    if (obj.json() && obj.json()->is_object()) {
        // a plain map read in place: a key, unless the name is one of the map methods
        if (const Value* v = find_key(*obj.json(), name)) {
            // The quick check on the name only saves the full method search for ordinary keys.
            // Where the method does exist, it wins over a key of the same name.
            if (maybe_map_method(name))
                if (auto m = builtin_attr(obj, name)) return std::move(*m);
            return Val::ref(*v, obj);
        }
    }
    if (auto v = builtin_attr(obj, name)) return std::move(*v);
    if (obj.is_dict())
        if (auto v = obj.dict_get(name)) return std::move(*v);
    return Val::undefined(undefined_attr_message(obj, Val::str(std::string(name))));
}

Val Renderer::getitem(const Val& obj, const Val& key) {
    if (obj.is_undefined()) raise_undefined(obj);
    if (obj.is_dict()) {
        // In a map the key comes first in bracket access, so a key named like a method can be
        // reached this way. The methods are tried only when the key is missing.
        if (auto v = obj.dict_get(key)) return std::move(*v);
    } else if (obj.is_seq() && (key.is_int() || key.is_bool())) {
        auto i = key.as_int();
        const auto n = static_cast<std::int64_t>(obj.seq_size());
        // Negative indexes count from the end: with 3 items, -1 becomes 2. An index still out of
        // range, such as -4, which becomes -1, falls through to an undefined value and doesn't
        // throw.
        if (i < 0) i += n;
        if (i >= 0 && i < n) return obj.seq_at(static_cast<std::size_t>(i));
    } else if (obj.is_str() && (key.is_int() || key.is_bool())) {
        const auto s = obj.as_str();
        auto i = key.as_int();
        const auto n = static_cast<std::int64_t>(text_length(s));
        if (i < 0) i += n;
        if (i >= 0 && i < n) {
            // The index counts characters, while the text is stored as UTF-8 bytes, so the start
            // and end are converted to byte offsets. A character of two bytes is cut out whole.
            const auto b = char_offset(s, static_cast<std::size_t>(i));
            const auto e = char_offset(s, static_cast<std::size_t>(i) + 1);
            Val out = Val::str(std::string(s.substr(b, e - b)));
            // A character taken from markup stays markup, otherwise it would be escaped again
            // later.
            out.set_markup(obj.is_markup());
            return out;
        }
    } else if (obj.is_object()) {
        if (auto v = obj.object()->item(key)) return std::move(*v);
        if (key.is_str())
            if (auto v = obj.object()->attr(key.as_str())) return std::move(*v);
        return Val::undefined(undefined_attr_message(obj, key));
    }
    if (key.is_str())
        if (auto v = builtin_attr(obj, key.as_str())) return std::move(*v);
    return Val::undefined(undefined_attr_message(obj, key));
}

Val Renderer::slice(const Val& obj, const Expr& s) {
    if (obj.is_undefined()) raise_undefined(obj);
    // An absent bound and an explicit none both mean the default, which depends on the sign of the
    // step. Booleans count as 0 and 1.
    auto bound = [&](const ExprPtr& e) -> std::optional<std::int64_t> {
        if (!e) return std::nullopt;
        Val v = eval(*e);
        if (v.is_none()) return std::nullopt;
        if (!v.is_int() && !v.is_bool())
            throw TemplateRuntimeError("slice indices must be integers or None or have an __index__ method");
        return v.as_int();
    };
    const auto start = bound(s.a), stop = bound(s.b), step_opt = bound(s.c);
    const std::int64_t step = step_opt.value_or(1);
    // With a step of zero, the loops below would never end.
    if (step == 0) throw TemplateRuntimeError("slice step cannot be zero");
    // Shared by strings and sequences. The range is clamped first, so the callback gets valid
    // indexes only.
    auto take = [&](std::int64_t n, auto&& at) {
        std::int64_t s0 = 0, s1 = 0;
        adjust_slice(n, start, stop, step, s0, s1);
        if (step > 0)
            for (auto i = s0; i < s1; i += step) at(i);
        else
            for (auto i = s0; i > s1; i += step) at(i);
    };
    if (obj.is_str()) {
        const auto text = obj.as_str();
        // In pure ASCII text each byte is one character, so it can be indexed directly. Any byte
        // from 0x80 up means multi-byte characters, and the text has to be decoded first so that
        // positions count characters.
        bool ascii = true;
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
        std::string out;
        if (ascii) {
            take(static_cast<std::int64_t>(text.size()), [&](std::int64_t i) { out += text[static_cast<std::size_t>(i)]; });
        } else {
            const auto u = utf8_decode(text);
            take(static_cast<std::int64_t>(u.size()), [&](std::int64_t i) { append_utf8(out, u[static_cast<std::size_t>(i)]); });
        }
        Val result = Val::str(std::move(out));
        result.set_markup(obj.is_markup());
        return result;
    }
    if (obj.is_seq()) {
        ValList out;
        take(static_cast<std::int64_t>(obj.seq_size()), [&](std::int64_t i) { out.push_back(obj.seq_at(static_cast<std::size_t>(i))); });
        // A slice of a tuple stays a tuple, and any other sequence, a range included, becomes a
        // list.
        return Val::list(std::move(out), obj.seq_kind() == SeqKind::Tuple ? SeqKind::Tuple : SeqKind::List);
    }
    return Val::undefined(fmt::format("'{} object' is not subscriptable", type_name(obj)));
}

// Evaluates chained comparisons as in Python. For 1 < 5 < 3 the first pair holds, 5 becomes the
// left side, and 5 < 3 ends it with false. Each operand is evaluated at most once, and those after
// the first failure not at all.
Val Renderer::eval_compare(const Expr& e) {
    Val left = eval(*e.a);
    for (std::size_t i = 0; i < e.ops.size(); ++i) {
        Val right = eval(*e.args[i]);
        const std::string& op = e.ops[i];
        bool ok;
        if (op == "==") ok = equals(left, right);
        else if (op == "!=") ok = !equals(left, right);
        else if (op == "in") ok = contains(right, left);
        else if (op == "not in") ok = !contains(right, left);
        else {
            const int c = compare(left, right, op);
            // A result of 2 stands outside the less, equal and greater outcomes, so it makes every
            // ordering operator false. Without this line > and >= would take it as greater.
            if (c == 2) ok = false;
            else if (op == "<") ok = c < 0;
            else if (op == "<=") ok = c <= 0;
            else if (op == ">") ok = c > 0;
            else ok = c >= 0;
        }
        if (!ok) return Val::boolean(false);
        left = std::move(right);
    }
    return Val::boolean(true);
}

namespace {

Val repeat_seq(Renderer& r, const Val& seq, std::int64_t times) {
    ValList out;
    // Zero or a negative count gives an empty sequence, as in Python.
    if (times > 0) {
        r.count_iterations(seq.seq_size() * static_cast<std::size_t>(times));
        for (std::int64_t t = 0; t < times; ++t)
            for (std::size_t i = 0; i < seq.seq_size(); ++i) out.push_back(seq.seq_at(i));
    }
    return Val::list(std::move(out), seq.seq_kind() == SeqKind::Tuple ? SeqKind::Tuple : SeqKind::List);
}

Val concat_seq(const Val& a, const Val& b) {
    ValList out;
    for (std::size_t i = 0; i < a.seq_size(); ++i) out.push_back(a.seq_at(i));
    for (std::size_t i = 0; i < b.seq_size(); ++i) out.push_back(b.seq_at(i));
    // The kind is taken from the left side. The caller has made sure that both are tuples or
    // neither is.
    return Val::list(std::move(out), a.seq_kind() == SeqKind::Tuple ? SeqKind::Tuple : SeqKind::List);
}

double py_fmod(double a, double b) {
    // C's fmod takes the sign of the dividend, but Python's result takes that of the divisor. For
    // -7 and 3, fmod gives -1, and adding 3 makes it 2. A zero result gets the divisor's sign too.
    // The divisor must not be zero, which the caller checks.
    double m = std::fmod(a, b);
    if (m != 0.0 && ((m < 0) != (b < 0))) m += b;
    else if (m == 0.0) m = std::copysign(0.0, b);
    return m;
}

//! Python's float floor division (from divmod, so that x == (x // y) * y + x % y holds closely).
double py_floordiv(double x, double y) {
    double mod = std::fmod(x, y);
    // Subtracting the remainder first makes the quotient nearly whole. For -7 and 2 the remainder
    // is -1, (-7 + 1) / 2 is -3, and the differing signs lower it to -4.
    double div = (x - mod) / y;
    if (mod != 0.0 && ((y < 0) != (mod < 0))) div -= 1.0;
    if (div == 0.0) return std::copysign(0.0, x / y);
    const double floor_div = std::floor(div);
    // The division can land just below the whole number it should be, where floor would lose one.
    // A gap above one half means that this happened.
    return (div - floor_div > 0.5) ? floor_div + 1.0 : floor_div;
}

} // namespace

Val Renderer::binary(const std::string& op, const Val& a, const Val& b) {
    // The operator is sorted out by its first character and length, so op must not be empty. The
    // sets of flags don't overlap: ** sets pow and not mul, and // sets floordiv and not div.
    const char c = op[0];
    const bool two = op.size() == 2; // "//" and "**"
    const bool add = c == '+', sub = c == '-', mul = c == '*' && !two, div = c == '/' && !two,
               floordiv = c == '/' && two, mod = c == '%', pow = c == '*' && two;
    if (numeric(a) && numeric(b)) {
        const bool fl = a.is_float() || b.is_float();
        // Division gives a float even for two integers, so 7 / 2 is 3.5 and 4 / 2 is 2.0. It is
        // therefore handled before the split into float and integer arithmetic.
        if (div) {
            if (b.as_float() == 0.0) throw TemplateRuntimeError("division by zero");
            return Val::real(a.as_float() / b.as_float());
        }
        if (fl) {
            const double x = a.as_float(), y = b.as_float();
            if (add) return Val::real(x + y);
            if (sub) return Val::real(x - y);
            if (mul) return Val::real(x * y);
            if (floordiv) {
                if (y == 0.0) throw TemplateRuntimeError("float floor division by zero");
                return Val::real(py_floordiv(x, y));
            }
            if (mod) {
                if (y == 0.0) throw TemplateRuntimeError("float modulo");
                return Val::real(py_fmod(x, y));
            }
            if (pow) {
                if (x == 0.0 && y < 0) throw TemplateRuntimeError("0.0 cannot be raised to a negative power");
                // The result would be a complex number, which has no value here; std::pow would
                // return NaN.
                if (x < 0 && std::floor(y) != y)
                    throw TemplateRuntimeError("a negative number cannot be raised to a fractional power");
                return Val::real(std::pow(x, y));
            }
        }
        const auto x = a.as_int(), y = b.as_int();
        std::int64_t r = 0;
        if (add) {
            if (add_overflow(x, y, r)) overflow();
            return Val::integer(r);
        }
        if (sub) {
            if (sub_overflow(x, y, r)) overflow();
            return Val::integer(r);
        }
        if (mul) {
            if (mul_overflow(x, y, r)) overflow();
            return Val::integer(r);
        }
        if (floordiv || mod) {
            if (y == 0) throw TemplateRuntimeError("integer division or modulo by zero");
            // The one quotient that doesn't fit: 2^63 is one more than the largest 64-bit integer.
            // The division below would be undefined behaviour, for the remainder as well.
            if (x == std::numeric_limits<std::int64_t>::min() && y == -1) overflow();
            std::int64_t q = x / y, m = x % y;
            // C++ rounds the quotient toward zero and Python rounds it down. For -7 and 2, C++
            // gives -3 and -1, which are corrected to -4 and 1. A zero remainder needs no
            // correction.
            if (m != 0 && ((m < 0) != (y < 0))) {
                q -= 1;
                m += y;
            }
            return Val::integer(floordiv ? q : m);
        }
        if (pow) {
            // A negative exponent leaves the integers, so 2 ** -1 is the float 0.5.
            if (y < 0) {
                if (x == 0) throw TemplateRuntimeError("0.0 cannot be raised to a negative power");
                return Val::real(std::pow(static_cast<double>(x), static_cast<double>(y)));
            }
            std::int64_t result = 1, base = x, e = y;
            // Squares the base once for each bit of the exponent and multiplies it in where the
            // bit is set. For 3 ** 5 the result becomes 3, the base goes to 9 and 81, and 3 * 81
            // is 243.
            while (e > 0) {
                if (e & 1)
                    if (mul_overflow(result, base, result)) overflow();
                e >>= 1;
                // The base isn't squared after the last bit, since that unused square could
                // overflow although the result itself fits.
                if (e > 0 && mul_overflow(base, base, base)) overflow();
            }
            return Val::integer(result);
        }
    }
    if (c == '+') {
        if (a.is_str() && b.is_str()) {
            if (a.is_markup() != b.is_markup()) { // Markup + text: the text is escaped first
                std::string s = a.is_markup() ? std::string(a.as_str()) : html_escape(a.as_str());
                s += b.is_markup() ? std::string(b.as_str()) : html_escape(b.as_str());
                check_size(s.size());
                return Val::markup(std::move(s));
            }
            // The size is checked before the new string is built, so a result that is too large
            // costs no memory. Both sides are of one kind here, so the left one decides whether
            // the result is markup.
            check_size(a.as_str().size() + b.as_str().size());
            std::string s(a.as_str());
            s += b.as_str();
            Val out = Val::str(std::move(s));
            out.set_markup(a.is_markup());
            return out;
        }
        // Lists join lists and tuples join tuples. A mixed pair or a range ends in the
        // unsupported-operand error, as in Python.
        if (a.is_seq() && b.is_seq() && (a.seq_kind() == SeqKind::Tuple) == (b.seq_kind() == SeqKind::Tuple) &&
            a.seq_kind() != SeqKind::Range && b.seq_kind() != SeqKind::Range) {
            count_iterations(a.seq_size() + b.seq_size()); // items built count like loop iterations
            return concat_seq(a, b);
        }
    }
    if (mul) {
        const Val* seq = nullptr;
        const Val* times = nullptr;
        // The count may stand on either side, so "ab" * 2 and 2 * "ab" are the same. A boolean
        // works as a count of 0 or 1.
        if ((a.is_str() || a.is_seq()) && (b.is_int() || b.is_bool())) {
            seq = &a;
            times = &b;
        } else if ((b.is_str() || b.is_seq()) && (a.is_int() || a.is_bool())) {
            seq = &b;
            times = &a;
        }
        if (seq) {
            const auto n = times->as_int();
            if (seq->is_str()) {
                std::string out;
                if (n > 0) {
                    check_size(seq->as_str().size() * static_cast<std::size_t>(n));
                    for (std::int64_t i = 0; i < n; ++i) out += seq->as_str();
                }
                Val result = Val::str(std::move(out));
                result.set_markup(seq->is_markup());
                return result;
            }
            return repeat_seq(*this, *seq, n);
        }
    }
    if (mod && a.is_str()) {
        ScratchText buf(*this);
        percent_format_into(*this, a.as_str(), b, a.is_markup(), buf.text);
        Val out = Val::text(buf.text);
        out.set_markup(a.is_markup());
        return out;
    }
    // Does not return: every operand pair not handled above ends here with an exception.
    unsupported(op, a, b);
}

Val Renderer::eval(const Expr& e) {
    // The cases most templates evaluate all the time are here; the others are calls of their own, which
    // keeps this function's frame small.
    switch (e.kind) {
    case ExprKind::Const: return e.value;
    case ExprKind::Name: return lookup(e.name);
    case ExprKind::Getattr:
        if (e.a->kind == ExprKind::Name)
            if (const Val* obj = lookup_local(e.a->name)) return getattr(*obj, e.name);
        return getattr(eval(*e.a), e.name);
    case ExprKind::Getitem: {
        Val obj = eval(*e.a);
        // A slice is no value of its own, so its expression is passed on unevaluated and slice()
        // works out the bounds.
        if (e.b->kind == ExprKind::Slice) return slice(obj, *e.b);
        return getitem(obj, eval(*e.b));
    }
    case ExprKind::Slice: throw TemplateRuntimeError("a slice is only valid inside []");
    case ExprKind::Call: return eval_call(e, nullptr);
    case ExprKind::Filter:
        if (e.split_join) return split_join(e, nullptr);
        return eval_filter(e, eval(*e.a));
    case ExprKind::Test: return eval_test(e);
    case ExprKind::Neg:
    case ExprKind::Pos: return eval_sign(e);
    case ExprKind::Not: return Val::boolean(!truthy(eval(*e.a)));
    // And and or return one of their operands, not a boolean, and skip the right side when the
    // left decides. So 0 or 5 is 5, and "" and x is "".
    case ExprKind::And: {
        Val a = eval(*e.a);
        if (!truthy(a)) return a;
        return eval(*e.b);
    }
    case ExprKind::Or: {
        Val a = eval(*e.a);
        if (truthy(a)) return a;
        return eval(*e.b);
    }
    case ExprKind::Binary:
        if (e.b->kind == ExprKind::Tuple && e.name == "%") return eval_format_tuple(e);
        return binary(e.name, eval(*e.a), eval(*e.b));
    case ExprKind::Concat: return eval_concat(e);
    case ExprKind::Compare: return eval_compare(e);
    // Only the chosen side is evaluated. Without an else part, a false condition gives an
    // undefined value that explains itself if it is used.
    case ExprKind::Cond: {
        if (truthy(eval(*e.a))) return eval(*e.b);
        if (e.c) return eval(*e.c);
        return Val::undefined("the inline if-expression evaluated to false and no else section was defined.");
    }
    case ExprKind::List:
    case ExprKind::Tuple: return eval_list(e);
    case ExprKind::Dict: return eval_dict(e);
    }
    return Val();
}

Val Renderer::eval_test(const Expr& e) {
    // An undefined value is passed to the test and not raised here, as tests such as defined have
    // to be able to look at it.
    Val v = eval(*e.a);
    charge_for(v);
    bool r;
    // Constant arguments were prepared once in e.fixed, so the test needs no list and no
    // evaluation on each call.
    if (e.fixed_args) {
        r = e.test(*this, v, e.fixed);
    } else {
        PooledArgs pooled(*this);
        eval_args(e, pooled.args);
        r = e.test(*this, v, pooled.args);
    }
    return Val::boolean(e.negated ? !r : r);
}

Val Renderer::eval_sign(const Expr& e) {
    Val v = eval(*e.a);
    if (v.is_undefined()) raise_undefined(v);
    if (v.is_float()) return Val::real(e.kind == ExprKind::Neg ? -v.as_float() : v.as_float());
    if (v.is_int() || v.is_bool()) {
        if (e.kind == ExprKind::Pos) return Val::integer(v.as_int());
        // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
        if (v.as_int() == std::numeric_limits<std::int64_t>::min()) overflow();
        return Val::integer(-v.as_int());
    }
    throw TemplateRuntimeError(fmt::format("bad operand type for unary {}: '{}'", e.kind == ExprKind::Neg ? "-" : "+",
                                           type_name(v)));
}

Val Renderer::eval_format_tuple(const Expr& e) {
    Val a = eval(*e.a);
    // Without a string on the left this isn't formatting. The tuple is then built as a value, and
    // binary reports the operand types.
    if (!a.is_str()) return binary(e.name, a, eval(*e.b));
    ScratchText buf(*this);
    format_tuple(a, e, buf.text);
    Val result = Val::text(buf.text);
    result.set_markup(a.is_markup());
    return result;
}

Val Renderer::eval_concat(const Expr& e) {
    ScratchText buf(*this);
    for (const auto& a : e.args) {
        // Each operand is turned into text, so 1 ~ 2 gives "12". The size is checked after each
        // piece, which stops a growing result before the remaining operands are evaluated.
        append_str(buf.text, eval(*a));
        check_size(buf.text.size());
    }
    return Val::text(buf.text);
}

Val Renderer::eval_list(const Expr& e) {
    ValList items;
    items.reserve(e.args.size());
    for (const auto& a : e.args) items.push_back(eval(*a));
    return Val::list(std::move(items), e.kind == ExprKind::Tuple ? SeqKind::Tuple : SeqKind::List);
}

Val Renderer::eval_dict(const Expr& e) {
    DictData d;
    // Keys and values alternate in the argument list: the key at i, its value at i + 1.
    for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
        Val k = eval(*e.args[i]);
        // Lists and maps can't be keys, as in Python, while tuples can. The check comes before the
        // value is evaluated.
        if (k.is_seq() && k.seq_kind() != SeqKind::Tuple) throw TemplateRuntimeError("unhashable type: 'list'");
        if (k.is_dict()) throw TemplateRuntimeError("unhashable type: 'dict'");
        d.set(std::move(k), eval(*e.args[i + 1]));
    }
    return Val::dict(std::move(d));
}

} // namespace qv::jinja
