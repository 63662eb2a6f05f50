#pragma once
// The parsed form of a template: expression and statement trees, built once and rendered many times.
#include "jinja/value.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv::jinja {

struct Expr;
struct Stmt;
struct PercentPlan;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

class Renderer;
//! A filter: the value, the call's arguments. A test is a filter whose result is read as a truth value.
using FilterFn = Val (*)(Renderer& r, Val& value, const CallArgs& args);
using TestFn = bool (*)(Renderer& r, const Val& value, const CallArgs& args);
//! A filter whose result is printed: writes it to `out` and gives true, or gives false (leaving `out` as
//! it was) for a value it leaves to the filter itself. Saves building a text only to copy it out.
using EmitFn = bool (*)(Renderer& r, const Val& value, const CallArgs& args, std::string& out);
//! A method of texts or maps: the text or map, the call's arguments.
using MethodFn = Val (*)(Renderer& r, const Val& self, const CallArgs& args);

enum class ExprKind : std::uint8_t {
    Const,    // value
    Name,     // name
    Getattr,  // a.name
    Getitem,  // a[b]
    Slice,    // a, b, c : start, stop, step (each may be null)
    Call,     // a(args, kwargs)
    Filter,   // a | name(args)   (a null for filter blocks: the body's text)
    Test,     // a is name(args)
    Neg,
    Pos,
    Not,
    And,
    Or,
    Binary,   // a op b, op in name: + - * / // % **
    Concat,   // args joined by ~
    Compare,  // a (ops[i] args[i])...
    Cond,     // b if a else c
    List,
    Tuple,
    Dict,     // args: key, value, key, value ...
};

struct Expr {
    ExprKind kind;
    int line = 0;
    Val value;
    std::unique_ptr<const Value> text; // Const of a text: the text that `value` references
    std::string name;
    ExprPtr a, b, c;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    std::vector<std::string> ops; // Compare
    FilterFn filter = nullptr;
    TestFn test = nullptr;
    EmitFn emit = nullptr; // Filter: writes the result straight to the output, when printed
    MethodFn text_method = nullptr, map_method = nullptr; // Getattr: the method of that name of texts, maps
    bool negated = false; // Test: `is not`
    bool fixed_args = false; // Filter, Test: every argument is a constant, evaluated once into `fixed`
    bool split_join = false; // Filter: `text.split(sep)|join(with)`, which is done as a replace of sep
    std::shared_ptr<const PercentPlan> percent; // Binary `'...' % (...)` whose format has plain %s fields only
    CallArgs fixed;
};

//! Where `for` and `set` store values: one name, a tuple of names, or `ns.attr`.
struct Target {
    std::vector<std::string> names;
    bool unpack = false;   // names came as a tuple (`for a, b in ...`)
    std::string attr;      // set only for `{% set ns.attr = ... %}`: names[0] is the namespace
    bool appends = false;  // `{% set ns.attr = ns.attr + [...] %}`: the list may grow in place
};

struct MacroDef {
    std::string name;
    std::vector<std::pair<std::string, ExprPtr>> params; // default may be null
    Body body;
    bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
};

enum class StmtKind : std::uint8_t { Output, Print, If, For, Set, SetBlock, Macro, CallBlock, FilterBlock, With };

struct Stmt {
    StmtKind kind;
    int line = 0;
    std::string text;                                      // Output
    ExprPtr expr;                                          // Print, Set value, For iter, CallBlock call
    std::vector<std::pair<ExprPtr, Body>> branches;        // If: condition and body
    Body body, else_body;                                  // For, SetBlock, FilterBlock, With
    Target target;                                         // For, Set, SetBlock
    ExprPtr cond;                                          // For: `if` filter
    std::vector<ExprPtr> filters;                          // SetBlock, FilterBlock: Filter exprs with null `a`
    std::shared_ptr<MacroDef> macro;                       // Macro, CallBlock (the caller)
    std::vector<std::pair<std::string, ExprPtr>> assigns;  // With
};

struct Program {
    Body body;
    //! The size of the last output, to reserve the next one at once (a hint only, so relaxed).
    mutable std::atomic<std::size_t> output_hint{1024};
};

} // namespace qv::jinja
