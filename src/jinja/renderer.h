#pragma once
// The evaluator behind Template::render, shared with the built-in filters, tests and methods.
#include "jinja/ast.h"
#include "jinja/template.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::jinja {

class Renderer {
public:
    Renderer(const Vars* vars, const Value* var_map, const Limits& limits, std::string& out);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    //! Runs `fn` when the render ends (namespaces drop their values, so that one holding itself is freed).
    void on_finish(std::function<void()> fn) { on_finish_.push_back(std::move(fn)); }

    void exec(const Body& body);
    Val eval(const Expr& e);

    //! `obj.name` with Jinja's lookup order: attribute, then item, else undefined.
    Val getattr(const Val& obj, std::string_view name);
    //! `obj[key]` with Jinja's lookup order: item, then attribute (for a text key), else undefined.
    Val getitem(const Val& obj, const Val& key);
    Val call(const Val& fn, CallArgs& args);
    //! `a op b` for the arithmetic operators + - * / // % **.
    Val binary(const std::string& op, const Val& a, const Val& b);
    //! Filter or test by name, for map() and select().
    Val apply_filter(std::string_view name, Val value, const CallArgs& args);
    bool apply_test(std::string_view name, const Val& value, const CallArgs& args);

    //! Counts loop iterations, range items and macro calls against the bound.
    void count_iterations(std::size_t n);
    //! Fails when a text of `size` bytes would exceed the output bound; building it counts as work.
    void check_size(std::size_t size) {
        if (size > limits_.max_output) [[unlikely]]
            output_too_large();
        charge(size >> 12);
    }
    //! Counts the work of a filter, test or method over `subject`: a unit, and one more per 4 KiB of text or
    //! per 16 items it reads.
    void charge_for(const Val& subject) {
        std::size_t units = 1;
        if (subject.is_str()) units += subject.as_str().size() >> 12;
        else if (subject.is_seq()) units += subject.seq_size() >> 4;
        charge(units);
    }
    //! Fails when the output written so far exceeds the output bound.
    void check_output() const {
        if (out_->size() > limits_.max_output) [[unlikely]]
            output_too_large();
    }
    //! Counts `units` of work (a loop iteration, a macro call, 4 KiB of text built) against the time bound.
    //! The clock is read once every few thousand units, so a render that runs too long ends soon after.
    void charge(std::size_t units) {
        if (units < work_before_clock_) [[likely]]
            work_before_clock_ -= units;
        else
            check_clock();
    }

    //! Calls a macro (or the body of a call block) with `args`.
    Val call_macro(const MacroDef& m, CallArgs& args, int parent_frame, const Val& caller);

    const Limits& limits() const { return limits_; }
    //! The engine's literal writer of this render, or nullptr (the `sql_literal` filter then fails).
    const SqlLiteral* sql_literal() const { return sql_literal_; }
    void set_sql_literal(const SqlLiteral* sql_literal) { sql_literal_ = sql_literal; }

    //! A buffer to build a text result in, taken from the renderer's spare buffers and given back when
    //! done: the result is then made with Val::text, in one allocation.
    class ScratchText {
    public:
        explicit ScratchText(Renderer& r) : r_(r) {
            if (!r_.spare_texts_.empty()) {
                text = std::move(r_.spare_texts_.back());
                r_.spare_texts_.pop_back();
            }
        }
        ~ScratchText() {
            text.clear();
            if (r_.spare_texts_.size() < 16 && text.capacity() <= 4096) r_.spare_texts_.push_back(std::move(text));
        }
        ScratchText(const ScratchText&) = delete;
        ScratchText& operator=(const ScratchText&) = delete;
        std::string text;

    private:
        Renderer& r_;
    };

    struct Frame {
        std::vector<std::pair<const std::string*, Val>> vars; // names from the template, which outlives the render
        int parent;
        std::shared_ptr<bool> alive; // made when a macro is defined here: false once the frame is gone
    };

private:

    const Vars* vars_;
    const Value* var_map_;
    Limits limits_;
    const SqlLiteral* sql_literal_ = nullptr;
    std::string* out_;
    std::vector<Frame> frames_; // [0, frames_used_) in use; the rest kept for the next push
    std::size_t frames_used_ = 0;
    int top_ = 0; // frame whose chain is searched
    std::size_t iterations_ = 0;
    std::size_t work_before_clock_ = 0; // units of work left until the clock is read again
    std::chrono::steady_clock::time_point deadline_;
    int call_depth_ = 0;
    std::vector<std::function<void()>> on_finish_;
    class PooledArgs;
    std::vector<std::string> spare_texts_; // buffers of finished ScratchTexts
    std::vector<ValList> spare_args_; // argument lists of finished calls, kept for the next ones

    [[noreturn]] void output_too_large() const;
    void check_clock();
    Val lookup(const std::string& name);
    //! A name set by the template or given to the render, in place; null otherwise.
    [[gnu::always_inline]] inline const Val* lookup_local(const std::string& name) const;
    //! Sets `name` in the current frame; `name` must outlive the render (a name of the template).
    void assign(const std::string& name, Val v);
    void assign_target(const Target& t, Val v);
    int push_frame(int parent);
    void pop_frame(int saved_top);
    //! The token that says whether the current frame still exists (for macros defined in it).
    std::shared_ptr<bool> frame_alive();
    std::string capture(const Body& body);
    //! The output of `body` run in a scope of its own (set and filter blocks: what they set stays inside).
    std::string capture_scoped(const Body& body);
    void emit(const Val& v);
    //! Prints `e` by writing its text straight to the output, for the expressions that can (a filter
    //! with an EmitFn, `text % args`, `text.format(...)`, `a ~ b`); false for any other.
    bool print_direct(const Expr& e);
    //! `text.split(sep)|join(with)`: a replace of `sep` by `with` when the three are texts (`sep` not empty),
    //! appended to `out` when given (and none returned), else the split and the join as written.
    Val split_join(const Expr& e, std::string* out);
    //! `text % (a, b, ...)` with the tuple written in the template (`e`, whose left side gave `text`): its
    //! items are evaluated and formatted into `out` without a tuple made for them.
    void format_tuple(const Val& text, const Expr& e, std::string& out);

    void exec_for(const Stmt& s);
    //! `{% set ns.a = ns.a + list %}` done by appending to the namespace's list; false when it cannot be.
    bool append_in_place(const Stmt& s);
    void exec_if(const Stmt& s);
    //! The truth value of `e`; `not` needs no value of its own.
    bool eval_truth(const Expr& e);
    void exec_call_block(const Stmt& s);
    Val eval_compare(const Expr& e);
    // eval() of the expressions it does not do itself
    [[gnu::noinline]] Val eval_test(const Expr& e);
    [[gnu::noinline]] Val eval_sign(const Expr& e);
    [[gnu::noinline]] Val eval_format_tuple(const Expr& e);
    [[gnu::noinline]] Val eval_concat(const Expr& e);
    [[gnu::noinline]] Val eval_list(const Expr& e);
    [[gnu::noinline]] Val eval_dict(const Expr& e);
    Val eval_call(const Expr& e, const Val* caller);
    Val eval_filter(const Expr& e, Val subject) {
        charge_for(subject);
        if (e.fixed_args) return e.filter(*this, subject, e.fixed);
        return eval_filter_args(e, subject);
    }
    Val eval_filter_args(const Expr& e, Val& subject);
    void eval_args(const Expr& e, CallArgs& out);
    Val slice(const Val& obj, const Expr& s);
};

//! Appends `text` with every `from` (not empty) replaced by `to`, within the output bound.
void append_replaced(Renderer& r, std::string_view text, std::string_view from, std::string_view to, std::string& out);

//! Attribute of a built-in value kind (text and map methods), or none.
std::optional<Val> builtin_attr(const Val& obj, std::string_view name);
//! False for a name no map method has (most lookups on maps are keys: they skip the method table).
inline bool maybe_map_method(std::string_view name) {
    return name.size() >= 3 && name.size() <= 6 &&
           (name[0] == 'k' || name[0] == 'i' || name[0] == 'v' || name[0] == 'g');
}
//! `text % args`: Python's printf-style formatting. `escape_args`: the format is Markup, whose %s, %r and
//! %a escape what they insert.
std::string percent_format(Renderer& r, std::string_view fmt_text, const Val& args, bool escape_args = false);
//! The same, appended to `out`.
void percent_format_into(Renderer& r, std::string_view fmt_text, const Val& args, bool escape_args, std::string& out);
//! The same with the arguments of a tuple given one by one (`mapping`: the one argument is a mapping).
void percent_format_items(Renderer& r, std::string_view fmt_text, const Val* items, std::size_t count, bool mapping,
                          bool escape_args, std::string& out);
//! A printf-style format made only of text and `%s` fields with an optional `-` and width, split into its
//! pieces once, when the template is compiled. Its texts are views of the format, which the template keeps.
struct PercentPlan {
    struct Piece {
        std::string_view text; // written as it is, before the field
        bool field = false;    // the piece ends with a field (the last piece may be text only)
        bool left = false;     // `%-10s`
        std::uint32_t width = 0;
    };
    std::vector<Piece> pieces;
    std::size_t fields = 0;
};
//! `plan % items` when every item is a text (fields and items in equal number); false, with `out` as it was,
//! for anything else (then the format is applied as usual, which also raises its errors).
bool percent_format_planned(Renderer& r, const PercentPlan& plan, const Val* items, std::size_t count, std::string& out);
//! Python's str.format. `escape_fields`: the format is Markup, whose fields are escaped as they are filled.
std::string brace_format(Renderer& r, std::string_view fmt_text, const CallArgs& args, bool escape_fields = false);
//! The same, appended to `out`.
void brace_format_into(Renderer& r, std::string_view fmt_text, const CallArgs& args, bool escape_fields, std::string& out);
//! The global functions: range, dict, namespace; none for another name.
std::optional<Val> global(std::string_view name);

} // namespace qv::jinja
