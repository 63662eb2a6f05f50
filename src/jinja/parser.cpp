#include "jinja/parser.h"

#include "jinja/lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace qv::jinja {

namespace {

constexpr int max_nesting = 200;

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    std::shared_ptr<const Program> run() {
        auto prog = std::make_shared<Program>();
        prog->body = body({});
        return prog;
    }

private:
    std::vector<Token> t_;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::vector<MacroDef*> macros_; // macro bodies being parsed, innermost last
    std::vector<std::string> open_tags_;
    int for_depth_ = 0; // for statements being parsed

    const Token& cur() const { return t_[i_]; }
    const Token& look() const { return t_[std::min(i_ + 1, t_.size() - 1)]; }
    void next() {
        if (i_ + 1 < t_.size()) ++i_;
    }

    [[noreturn]] void fail(const std::string& msg, int line = 0) const {
        throw TemplateSyntaxError(msg, line ? line : cur().line);
    }

    bool is_op(std::string_view op) const { return cur().type == Tok::Operator && cur().text == op; }
    bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
    bool skip_op(std::string_view op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(std::string_view n) {
        if (!is_name(n)) return false;
        next();
        return true;
    }
    void expect_op(std::string_view op) {
        if (!skip_op(op)) fail(fmt::format("expected token '{}', got {}", op, describe(cur())));
    }
    std::string expect_name() {
        if (cur().type != Tok::Name) fail(fmt::format("expected token 'name', got {}", describe(cur())));
        std::string n = cur().text;
        next();
        return n;
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd) fail(fmt::format("expected token 'end of statement block', got {}", describe(cur())));
        next();
    }

    ExprPtr make(ExprKind k, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->line = line;
        return e;
    }

    // --- statements --------------------------------------------------------------------------------------

    // Parses statements until a `{% name %}` with a name of `ends`; stops with cur() on that name.
    Body body(std::initializer_list<std::string_view> ends) {
        Body out;
        for (;;) {
            const Token& t = cur();
            switch (t.type) {
            case Tok::Data: {
                auto s = std::make_unique<Stmt>();
                s->kind = StmtKind::Output;
                s->line = t.line;
                s->text = t.text;
                out.push_back(std::move(s));
                next();
                break;
            }
            case Tok::VarBegin: {
                auto s = std::make_unique<Stmt>();
                s->kind = StmtKind::Print;
                s->line = t.line;
                next();
                s->expr = tuple_expr(true, {}, false);
                if (cur().type != Tok::VarEnd)
                    fail(fmt::format("expected token 'end of print statement', got {}", describe(cur())));
                next();
                out.push_back(std::move(s));
                break;
            }
            case Tok::BlockBegin: {
                next();
                if (cur().type != Tok::Name) fail("tag name expected");
                const std::string& name = cur().text;
                if (std::find(ends.begin(), ends.end(), name) != ends.end()) return out;
                out.push_back(statement());
                break;
            }
            case Tok::Eof:
                if (ends.size() != 0) {
                    std::string wanted;
                    for (auto e : ends) wanted += (wanted.empty() ? "'" : " or '") + std::string(e) + "'";
                    fail(fmt::format("Unexpected end of template. Jinja was looking for the following tags: {}. "
                                     "The innermost block that needs to be closed is '{}'.",
                                     wanted, open_tags_.empty() ? "" : open_tags_.back()));
                }
                return out;
            default: fail(fmt::format("unexpected {}", describe(t)));
            }
        }
    }

    // cur() is on the tag name
    StmtPtr statement() {
        // Blocks nest by recursion, like expressions: bounded the same way.
        if (open_tags_.size() >= max_nesting) fail("blocks nested too deeply");
        const std::string name = cur().text;
        const int line = cur().line;
        open_tags_.push_back(name);
        StmtPtr s;
        if (name == "if") s = if_stmt();
        else if (name == "for") s = for_stmt();
        else if (name == "set") s = set_stmt();
        else if (name == "macro") s = macro_stmt();
        else if (name == "call") s = call_stmt();
        else if (name == "filter") s = filter_stmt();
        else if (name == "with") s = with_stmt();
        else if (name.rfind("end", 0) == 0 || name == "else" || name == "elif")
            fail(fmt::format("Encountered unknown tag '{}'.", name), line);
        else
            fail(fmt::format("Encountered unknown tag '{}'. This template engine offers the tags if, for, set, "
                             "macro, call, filter, with and raw.",
                             name),
                 line);
        s->line = line;
        open_tags_.pop_back();
        return s;
    }

    StmtPtr new_stmt(StmtKind k) {
        auto s = std::make_unique<Stmt>();
        s->kind = k;
        s->line = cur().line;
        return s;
    }

    // Consumes `{% end... %}` after body() stopped at it.
    void end_tag(std::string_view name) {
        if (!skip_name(name)) fail(fmt::format("expected '{}'", name));
        expect_block_end();
    }

    StmtPtr if_stmt() {
        auto s = new_stmt(StmtKind::If);
        next(); // if
        for (;;) {
            ExprPtr cond = tuple_expr(false, {}, false);
            expect_block_end();
            Body b = body({"elif", "else", "endif"});
            s->branches.emplace_back(std::move(cond), std::move(b));
            if (skip_name("elif")) continue;
            if (skip_name("else")) {
                expect_block_end();
                s->else_body = body({"endif"});
            }
            end_tag("endif");
            return s;
        }
    }

    // Jinja2 refuses any assignment to `loop` inside a for statement (body, else branch, nested blocks and
    // macros alike), and `loop` as a loop target.
    void check_loop_assignment(const std::vector<std::string>& names, bool is_for_target) const {
        if ((is_for_target || for_depth_ > 0) && std::find(names.begin(), names.end(), "loop") != names.end())
            fail("Can't assign to special loop variable in for-loop target");
    }

    StmtPtr for_stmt() {
        auto s = new_stmt(StmtKind::For);
        next(); // for
        s->target = assign_target({"in"}, false);
        check_loop_assignment(s->target.names, true);
        if (!skip_name("in")) fail(fmt::format("expected token 'in', got {}", describe(cur())));
        s->expr = tuple_expr(false, {"recursive"}, false);
        if (skip_name("if")) s->cond = expression(true);
        if (is_name("recursive")) fail("recursive loops are not supported");
        expect_block_end();
        ++for_depth_;
        s->body = body({"endfor", "else"});
        if (skip_name("else")) {
            expect_block_end();
            s->else_body = body({"endfor"});
        }
        --for_depth_;
        end_tag("endfor");
        return s;
    }

    StmtPtr set_stmt() {
        auto s = new_stmt(StmtKind::Set);
        next(); // set
        if (cur().type == Tok::Name && look().type == Tok::Operator && look().text == ".") {
            s->target.names.push_back(cur().text);
            next();
            next();
            s->target.attr = expect_name();
        } else {
            s->target = assign_target({}, false);
        }
        check_loop_assignment(s->target.names, false);
        if (skip_op("=")) {
            s->expr = tuple_expr(true, {}, false);
            expect_block_end();
            const Expr& e = *s->expr;
            s->target.appends = !s->target.attr.empty() && e.kind == ExprKind::Binary && e.name == "+" &&
                                e.a->kind == ExprKind::Getattr && e.a->name == s->target.attr &&
                                e.a->a->kind == ExprKind::Name && e.a->a->name == s->target.names[0];
            return s;
        }
        if (!s->target.attr.empty()) fail("expected token '=' after a namespace attribute");
        s->kind = StmtKind::SetBlock;
        if (is_op("|")) {
            next();
            filter_chain(s->filters);
        }
        expect_block_end();
        s->body = body({"endset"});
        end_tag("endset");
        return s;
    }

    std::shared_ptr<MacroDef> signature(std::shared_ptr<MacroDef> m) {
        expect_op("(");
        bool defaults = false;
        while (!is_op(")")) {
            if (!m->params.empty()) expect_op(",");
            if (is_op(")")) break;
            std::string pname = expect_name();
            ExprPtr def;
            if (skip_op("=")) {
                def = expression(true);
                defaults = true;
            } else if (defaults) {
                fail("non-default argument follows default argument");
            }
            m->params.emplace_back(std::move(pname), std::move(def));
        }
        expect_op(")");
        return m;
    }

    StmtPtr macro_stmt() {
        auto s = new_stmt(StmtKind::Macro);
        next(); // macro
        auto m = std::make_shared<MacroDef>();
        m->name = expect_name();
        signature(m);
        expect_block_end();
        macros_.push_back(m.get());
        m->body = body({"endmacro"});
        macros_.pop_back();
        end_tag("endmacro");
        s->macro = std::move(m);
        return s;
    }

    StmtPtr call_stmt() {
        auto s = new_stmt(StmtKind::CallBlock);
        next(); // call
        auto m = std::make_shared<MacroDef>();
        m->name = "caller";
        if (is_op("(")) signature(m);
        s->expr = expression(true);
        if (s->expr->kind != ExprKind::Call) fail("expected call", s->line);
        expect_block_end();
        macros_.push_back(m.get());
        m->body = body({"endcall"});
        macros_.pop_back();
        end_tag("endcall");
        s->macro = std::move(m);
        return s;
    }

    StmtPtr filter_stmt() {
        auto s = new_stmt(StmtKind::FilterBlock);
        next(); // filter
        filter_chain(s->filters);
        expect_block_end();
        s->body = body({"endfilter"});
        end_tag("endfilter");
        return s;
    }

    StmtPtr with_stmt() {
        auto s = new_stmt(StmtKind::With);
        next(); // with
        while (cur().type != Tok::BlockEnd) {
            if (!s->assigns.empty()) expect_op(",");
            std::string n = expect_name();
            expect_op("=");
            s->assigns.emplace_back(std::move(n), expression(true));
        }
        expect_block_end();
        s->body = body({"endwith"});
        end_tag("endwith");
        return s;
    }

    // A name or a tuple of names, as `for` and `set` assign.
    Target assign_target(std::initializer_list<std::string_view> extra_end, bool name_only) {
        Target tg;
        bool parens = skip_op("(");
        for (;;) {
            if (cur().type != Tok::Name) fail(fmt::format("expected token 'name', got {}", describe(cur())));
            const std::string& n = cur().text;
            if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None")
                fail(fmt::format("can't assign to '{}'", n));
            tg.names.push_back(n);
            next();
            if (name_only || !is_op(",")) break;
            tg.unpack = true;
            next();
            if (is_op(")") || is_op("=") || cur().type == Tok::BlockEnd) break;
            if (cur().type == Tok::Name &&
                std::find(extra_end.begin(), extra_end.end(), cur().text) != extra_end.end())
                break;
        }
        if (parens) {
            expect_op(")");
            tg.unpack = true;
        }
        return tg;
    }

    // --- expressions -------------------------------------------------------------------------------------

    bool tuple_end(std::initializer_list<std::string_view> extra_end) const {
        const auto ty = cur().type;
        if (ty == Tok::VarEnd || ty == Tok::BlockEnd || ty == Tok::Eof) return true;
        if (ty == Tok::Operator && cur().text == ")") return true;
        if (ty == Tok::Name && std::find(extra_end.begin(), extra_end.end(), cur().text) != extra_end.end())
            return true;
        return false;
    }

    ExprPtr tuple_expr(bool with_condexpr, std::initializer_list<std::string_view> extra_end, bool explicit_parens) {
        const int line = cur().line;
        std::vector<ExprPtr> items;
        bool is_tuple = false;
        for (;;) {
            if (!items.empty()) expect_op(",");
            if (tuple_end(extra_end)) break;
            items.push_back(expression(with_condexpr));
            if (is_op(",")) is_tuple = true;
            else break;
        }
        if (!is_tuple) {
            if (!items.empty()) return std::move(items[0]);
            if (!explicit_parens) fail(fmt::format("Expected an expression, got {}", describe(cur())));
        }
        auto e = make(ExprKind::Tuple, line);
        e->args = std::move(items);
        return e;
    }

    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > max_nesting) p.fail("expression nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };

    ExprPtr expression(bool with_condexpr) {
        DepthGuard g(*this);
        if (!with_condexpr) return or_expr();
        ExprPtr e = or_expr();
        while (is_name("if")) {
            const int line = cur().line;
            next();
            auto c = make(ExprKind::Cond, line);
            c->a = or_expr(); // the condition
            c->b = std::move(e);
            if (skip_name("else")) c->c = expression(true);
            e = std::move(c);
        }
        return e;
    }

    ExprPtr or_expr() {
        ExprPtr left = and_expr();
        while (is_name("or")) {
            auto e = make(ExprKind::Or, cur().line);
            next();
            e->a = std::move(left);
            e->b = and_expr();
            left = std::move(e);
        }
        return left;
    }

    ExprPtr and_expr() {
        ExprPtr left = not_expr();
        while (is_name("and")) {
            auto e = make(ExprKind::And, cur().line);
            next();
            e->a = std::move(left);
            e->b = not_expr();
            left = std::move(e);
        }
        return left;
    }

    ExprPtr not_expr() {
        if (is_name("not")) {
            DepthGuard g(*this);
            auto e = make(ExprKind::Not, cur().line);
            next();
            e->a = not_expr();
            return e;
        }
        return compare();
    }

    ExprPtr compare() {
        const int line = cur().line;
        ExprPtr first = math1();
        ExprPtr e;
        for (;;) {
            std::string op;
            if (cur().type == Tok::Operator &&
                (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
                 cur().text == ">" || cur().text == ">=")) {
                op = cur().text;
                next();
            } else if (is_name("in")) {
                op = "in";
                next();
            } else if (is_name("not") && look().type == Tok::Name && look().text == "in") {
                op = "not in";
                next();
                next();
            } else {
                break;
            }
            if (!e) {
                e = make(ExprKind::Compare, line);
                e->a = std::move(first);
            }
            e->ops.push_back(op);
            e->args.push_back(math1());
        }
        return e ? std::move(e) : std::move(first);
    }

    ExprPtr binary(ExprPtr left, std::string op, ExprPtr right, int line) {
        auto e = make(ExprKind::Binary, line);
        e->name = std::move(op);
        e->a = std::move(left);
        e->b = std::move(right);
        // `'%-20s %s' % (a, b)`: the format is split into its pieces now, not at every render
        if (e->name == "%" && e->a->kind == ExprKind::Const && e->a->text && e->b->kind == ExprKind::Tuple)
            e->percent = plan_percent(e->a->text->get_ref<const std::string&>());
        return e;
    }

    ExprPtr math1() {
        ExprPtr left = concat();
        while (is_op("+") || is_op("-")) {
            std::string op = cur().text;
            const int line = cur().line;
            next();
            left = binary(std::move(left), op, concat(), line);
        }
        return left;
    }

    ExprPtr concat() {
        const int line = cur().line;
        ExprPtr first = math2();
        if (!is_op("~")) return first;
        auto e = make(ExprKind::Concat, line);
        e->args.push_back(std::move(first));
        while (skip_op("~")) e->args.push_back(math2());
        return e;
    }

    ExprPtr math2() {
        ExprPtr left = pow_expr();
        while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
            std::string op = cur().text;
            const int line = cur().line;
            next();
            left = binary(std::move(left), op, pow_expr(), line);
        }
        return left;
    }

    ExprPtr pow_expr() {
        ExprPtr left = unary(true);
        while (is_op("**")) {
            const int line = cur().line;
            next();
            left = binary(std::move(left), "**", unary(true), line);
        }
        return left;
    }

    ExprPtr unary(bool with_filter) {
        DepthGuard g(*this);
        ExprPtr node;
        const int line = cur().line;
        if (is_op("-") || is_op("+")) {
            const bool neg = cur().text == "-";
            next();
            node = make(neg ? ExprKind::Neg : ExprKind::Pos, line);
            node->a = unary(false);
            // a signed number (`x[-1]`) is a constant: no negation at every render
            const Val& operand = node->a->value;
            if (node->a->kind == ExprKind::Const && (operand.is_float() || operand.is_int()) &&
                !(operand.is_int() && operand.as_int() == std::numeric_limits<std::int64_t>::min())) {
                Val folded = !neg ? operand
                             : operand.is_float() ? Val::real(-operand.as_float()) : Val::integer(-operand.as_int());
                node = std::move(node->a);
                node->value = std::move(folded);
            }
        } else {
            node = primary();
        }
        node = postfix(std::move(node));
        if (with_filter) node = filter_expr(std::move(node));
        return node;
    }

    ExprPtr primary() {
        const Token& t = cur();
        const int line = t.line;
        switch (t.type) {
        case Tok::Name: {
            auto e = make(ExprKind::Const, line);
            if (t.text == "true" || t.text == "True") e->value = Val::boolean(true);
            else if (t.text == "false" || t.text == "False") e->value = Val::boolean(false);
            else if (t.text == "none" || t.text == "None") e->value = Val::none();
            else {
                e->kind = ExprKind::Name;
                e->name = t.text;
                if (!macros_.empty()) {
                    if (t.text == "caller") macros_.back()->uses_caller = true;
                    if (t.text == "varargs") macros_.back()->uses_varargs = true;
                    if (t.text == "kwargs") macros_.back()->uses_kwargs = true;
                }
            }
            next();
            return e;
        }
        case Tok::String: {
            std::string s;
            while (cur().type == Tok::String) {
                s += cur().text;
                next();
            }
            auto e = make(ExprKind::Const, line);
            // kept in the tree and referenced, so that the evaluator copies no text
            e->text = std::make_unique<const Value>(std::move(s));
            e->value = Val::ref(*e->text);
            return e;
        }
        case Tok::Integer: {
            auto e = make(ExprKind::Const, line);
            e->value = Val::integer(t.ival);
            next();
            return e;
        }
        case Tok::Float: {
            auto e = make(ExprKind::Const, line);
            e->value = Val::real(t.fval);
            next();
            return e;
        }
        case Tok::Operator:
            if (t.text == "(") {
                next();
                ExprPtr e = tuple_expr(true, {}, true);
                expect_op(")");
                return e;
            }
            if (t.text == "[") {
                next();
                auto e = make(ExprKind::List, line);
                while (!is_op("]")) {
                    if (!e->args.empty()) expect_op(",");
                    if (is_op("]")) break;
                    e->args.push_back(expression(true));
                }
                expect_op("]");
                return e;
            }
            if (t.text == "{") {
                next();
                auto e = make(ExprKind::Dict, line);
                while (!is_op("}")) {
                    if (!e->args.empty()) expect_op(",");
                    if (is_op("}")) break;
                    e->args.push_back(expression(true));
                    expect_op(":");
                    e->args.push_back(expression(true));
                }
                expect_op("}");
                return e;
            }
            break;
        default: break;
        }
        fail(fmt::format("unexpected {}", describe(t)));
    }

    ExprPtr postfix(ExprPtr node) {
        for (;;) {
            const int line = cur().line;
            if (is_op(".")) {
                next();
                if (cur().type == Tok::Name) {
                    auto e = make(ExprKind::Getattr, line);
                    e->a = std::move(node);
                    e->name = cur().text;
                    e->text_method = find_text_method(e->name);
                    e->map_method = find_map_method(e->name);
                    next();
                    node = std::move(e);
                } else if (cur().type == Tok::Integer) {
                    auto e = make(ExprKind::Getitem, line);
                    e->a = std::move(node);
                    e->b = make(ExprKind::Const, line);
                    e->b->value = Val::integer(cur().ival);
                    next();
                    node = std::move(e);
                } else {
                    fail("expected name or number");
                }
            } else if (is_op("[")) {
                next();
                std::vector<ExprPtr> items;
                while (!is_op("]")) {
                    if (!items.empty()) expect_op(",");
                    items.push_back(subscribed());
                }
                expect_op("]");
                auto e = make(ExprKind::Getitem, line);
                e->a = std::move(node);
                if (items.size() == 1) {
                    e->b = std::move(items[0]);
                } else {
                    e->b = make(ExprKind::Tuple, line);
                    e->b->args = std::move(items);
                }
                node = std::move(e);
            } else if (is_op("(")) {
                auto e = make(ExprKind::Call, line);
                e->a = std::move(node);
                call_args(*e);
                node = std::move(e);
            } else {
                return node;
            }
        }
    }

    ExprPtr subscribed() {
        const int line = cur().line;
        ExprPtr start, stop, step;
        if (is_op(":")) {
            next();
        } else {
            ExprPtr e = expression(true);
            if (!is_op(":")) return e;
            next();
            start = std::move(e);
        }
        if (!is_op(":") && !is_op("]") && !is_op(",")) stop = expression(true);
        if (skip_op(":")) {
            if (!is_op("]") && !is_op(",")) step = expression(true);
        }
        auto s = make(ExprKind::Slice, line);
        s->a = std::move(start);
        s->b = std::move(stop);
        s->c = std::move(step);
        return s;
    }

    void call_args(Expr& e) {
        expect_op("(");
        bool need_comma = false;
        while (!is_op(")")) {
            if (need_comma) {
                expect_op(",");
                if (is_op(")")) break;
            }
            if (is_op("*") || is_op("**")) fail("argument unpacking (* and **) is not supported");
            if (cur().type == Tok::Name && look().type == Tok::Operator && look().text == "=") {
                std::string key = cur().text;
                next();
                next();
                e.kwargs.emplace_back(std::move(key), expression(true));
            } else {
                if (!e.kwargs.empty()) fail("Invalid argument syntax");
                e.args.push_back(expression(true));
            }
            need_comma = true;
        }
        expect_op(")");
    }

    ExprPtr filter_expr(ExprPtr node) {
        for (;;) {
            if (is_op("|")) {
                next();
                node = filter_one(std::move(node));
            } else if (is_name("is")) {
                node = test_expr(std::move(node));
            } else if (is_op("(")) {
                auto e = make(ExprKind::Call, cur().line);
                e->a = std::move(node);
                call_args(*e);
                node = std::move(e);
            } else {
                return node;
            }
        }
    }

    // cur() is on the filter name
    ExprPtr filter_one(ExprPtr subject) {
        const int line = cur().line;
        std::string name = expect_name();
        auto e = make(ExprKind::Filter, line);
        e->filter = find_filter(name);
        if (!e->filter) fail(fmt::format("No filter named '{}'.", name), line);
        e->emit = find_filter_emit(name);
        e->name = std::move(name);
        e->a = std::move(subject);
        if (is_op("(")) call_args(*e);
        fix_args(*e);
        const Expr* call = e->a.get();
        e->split_join = e->name == "join" && e->args.size() <= 1 && e->kwargs.empty() && call &&
                        call->kind == ExprKind::Call && call->a->kind == ExprKind::Getattr && call->a->name == "split" &&
                        call->args.size() == 1 && call->kwargs.empty();
        return e;
    }

    // Arguments that are all constants are built once, not at every call.
    static void fix_args(Expr& e) {
        for (const auto& a : e.args)
            if (a->kind != ExprKind::Const) return;
        for (const auto& [k, v] : e.kwargs)
            if (v->kind != ExprKind::Const) return;
        for (const auto& a : e.args) e.fixed.args.push_back(a->value);
        for (const auto& [k, v] : e.kwargs) e.fixed.kwargs.emplace_back(k, v->value);
        e.fixed_args = true;
    }

    void filter_chain(std::vector<ExprPtr>& out) {
        out.push_back(filter_one(nullptr));
        while (skip_op("|")) out.push_back(filter_one(nullptr));
    }

    ExprPtr test_expr(ExprPtr subject) {
        const int line = cur().line;
        next(); // is
        const bool negated = skip_name("not");
        std::string name = expect_name();
        auto e = make(ExprKind::Test, line);
        e->test = find_test(name);
        if (!e->test) fail(fmt::format("No test named '{}'.", name), line);
        e->name = std::move(name);
        e->negated = negated;
        e->a = std::move(subject);
        const auto ty = cur().type;
        if (is_op("(")) {
            call_args(*e);
        } else if ((ty == Tok::Name || ty == Tok::String || ty == Tok::Integer || ty == Tok::Float || is_op("[") ||
                    is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is")) fail("You cannot chain multiple tests with is");
            e->args.push_back(postfix(primary()));
        }
        fix_args(*e);
        return e;
    }
};

} // namespace

std::shared_ptr<const Program> parse(std::string_view source) { return Parser(tokenize(source)).run(); }

} // namespace qv::jinja
