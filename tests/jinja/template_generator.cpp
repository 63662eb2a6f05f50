/*
 * Writes random Jinja templates as plain source strings and supplies the context they read. Each
 * call to next() clears the scope and asks body() for a run of statements. statement() wraps
 * expressions in tags and calls body() again for nested blocks. The expression methods call one
 * another with a depth one lower, until a literal or a name ends the branch. The three name
 * vectors are the shared scope: blocks push names before building the code that may use them, and
 * body() drops what was added inside it.
 */
#include "template_generator.h"

namespace qv::jinja {

namespace {

// Context names by the kind of their value.
constexpr const char* text_names[] = {"s", "blank", "name", "greek", "german", "liga", "cyr", "html", "path", "sp"};
constexpr const char* int_names[] = {"n", "zero", "neg", "tiny"};
constexpr const char* list_names[] = {"words", "empty", "tags"};
// Each of these is false in a condition. "missing" has no entry in the context, so it reads as an
// undefined name.
constexpr const char* falsy_names[] = {"blank", "empty", "nomap", "zero", "no", "none", "fz", "missing"};
// These are pieces of template source, so the quotes belong to the value. The doubled backslash
// leaves \n in the template for Jinja's own lexer to unescape.
constexpr const char* text_literals[] = {"'abc'", "''", "' x '", "'Hello'", "'ΣΑΣ'", "'ß'", "'a,b,,c'", "'a-b c'",
                                         "'<i>&'", "'Ünïcode'", "'%'", "'x y z'", "'ǆ ﬁ'", "'a\\nb'", "'İx'"};
constexpr const char* separators[] = {"','", "' '", "', '", "'-'", "''", "'.'"};
// No piece holds a brace, so literal text cannot open or close a tag by accident.
constexpr const char* plain_pieces[] = {"SELECT ", ", ", "\n", "  ", "x", "Σ", " AS ", "-- ", "\n    ", "|", "é"};

} // namespace

Value generated_context() {
    // The expressions below name these keys and user fields directly, so renaming one here turns
    // its uses into undefined values. The users share an age (25) and have departments differing
    // only in case ("Sales", "sales"), which gives groupby something to merge.
    return Value::parse(R"({
      "s": "Hello Wörld", "blank": "", "name": "ann", "greek": "ΣΑΣ σοφός ΟΔΟΣ", "german": "Straße ß groß",
      "liga": "ﬁne ǆemal ǅ", "cyr": "Привет мир", "html": "<b>x &amp; y</b> <!-- c -->", "path": "sales.public.orders",
      "sp": "  padded  ", "n": 7, "zero": 0, "neg": -3, "tiny": 2, "f": 2.5, "fz": 0.0, "t": true, "no": false,
      "none": null, "words": ["beta", "Alpha", "gamma", "alpha", "ß", "Éclair"], "empty": [],
      "tags": ["x", "y", "x"], "nums": [3, 1, 2, 3, 0],
      "users": [{"name": "ann", "age": 30, "admin": true, "dept": "Sales"},
                {"name": "bob", "age": 25, "admin": false, "dept": "ops"},
                {"name": "Cid", "age": 35, "admin": false, "dept": "sales"},
                {"name": "dee", "age": 25, "admin": true, "dept": ""}],
      "d": {"b": 2, "a": 1, "c": 0}, "nomap": {}, "cols": {"id": "int", "name": "text", "amount": "numeric"}
    })");
}

// state_ moves on by a fixed step and only the copy z is scrambled. The arithmetic is unsigned, so
// overflow wraps by definition.
std::uint64_t TemplateGenerator::random() {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::string TemplateGenerator::text(int depth) {
    // Depth 0 always takes this branch, which is what ends the recursion; above that, a quarter of
    // the calls stop early.
    if (depth <= 0 || chance(25)) {
        const auto k = below(10);
        if (k < 4) return pick(text_literals);
        // The empty check must come first: below(0) would take a remainder by zero. With no names
        // in scope, these draws fall through to the context names.
        if (k < 6 && !texts_.empty()) return pick(texts_);
        return pick(text_names);
    }
    const int d = depth - 1;
    switch (below(22)) {
    case 0: return text(d) + "|" + pick({"upper", "lower", "title", "capitalize", "trim", "reverse|join", "string", "striptags",
                                          "urlencode", "center(9)", "center(4)", "truncate(5)", "truncate(9, true)",
                                          "wordwrap(4)", "indent(2)", "default('dflt')", "default('dflt', true)"});
    case 1: return text(d) + "|replace(" + pick(separators) + ", " + pick(text_literals) + ")";
    case 2: return "(" + text(d) + " ~ " + whole(d) + ")";
    case 3: return "(" + text(d) + " + " + text(d) + ")";
    // The std::string is needed because two C strings cannot be added. The % expression has no
    // parentheses, so a filter appended by a caller binds to its right operand only: in '%5s' %
    // name|upper, just name is uppercased.
    case 4: return "'" + std::string(pick({"%-8s|", "%5s", "[%s]", "%.3s", "%r"})) + "' % " + text(d);
    case 5: return "'%s=%d' % (" + text(d) + ", " + whole(d) + ")";
    case 6: return "'" + std::string(pick({"{}-{}", "{:>6}|{}", "{:^7}{}", "{1}{0}", "{!r}{}"})) + "'.format(" + text(d) + ", " + whole(d) + ")";
    case 7: return "(" + text(d) + ")." + pick({"upper()", "lower()", "title()", "capitalize()", "strip()", "lstrip()", "rstrip()",
                                         "center(8, '*')", "ljust(6)", "rjust(6, '.')", "zfill(6)", "removeprefix('a')",
                                         "removesuffix('s')", "replace('a', 'A')", "strip('s')"});
    case 8: return list(d) + "|join(" + pick(separators) + ")";
    case 9: return list(d) + "|" + pick({"first", "last", "min", "max"});
    case 10: return "(" + text(d) + " if " + truth(d) + " else " + text(d) + ")";
    case 11: return whole(d) + "|string";
    case 12: return "users|map(attribute='" + std::string(pick({"name", "dept"})) + "')|join(" + pick(separators) + ")";
    case 13: return "(" + text(d) + ").split(" + pick(separators) + ")|join('/')";
    case 14: return "(" + text(d) + ")[" + pick({"1:", ":3", "::-1", "-2:", "1"}) + "]";
    case 15: return "(" + text(d) + " * " + pick({"0", "2", "3"}) + ")";
    case 16: return list(d) + "|tojson";
    // dictsort orders by key and each pair is joined, so d gives a=1,b=2,c=0.
    case 17: return "d|dictsort|map('join', '=')|join(',')";
    case 18: return "'{}{}'.format((" + text(d) + ").rsplit(" + pick({"None, 1", "',', 1", "'.'"}) + ")|last, " + text(d) + "|length)";
    // Random text serves as the % pattern here, so some templates fail to render: a lone '%' is an
    // incomplete format in Python.
    case 19: return text(d) + "|format(" + text(d) + ")";
    case 20: return "(" + text(d) + " or " + text(d) + ")";
    default: return "(" + text(d) + " and " + text(d) + ")";
    }
}

std::string TemplateGenerator::whole(int depth) {
    if (depth <= 0 || chance(30)) {
        const auto k = below(10);
        // Gives -3 to 9. The cast comes before the subtraction because below() is unsigned, and 0
        // - 3 would wrap to a huge number.
        if (k < 4) return std::to_string(static_cast<int>(below(13)) - 3);
        if (k < 6 && !ints_.empty()) return pick(ints_);
        return pick(int_names);
    }
    const int d = depth - 1;
    switch (below(12)) {
    // The right operand can be 0, so // and % may end the render with a division error.
    case 0: return "(" + whole(d) + " " + pick({"+", "-", "*", "//", "%"}) + " " + whole(d) + ")";
    case 1: return list(d) + "|length";
    case 2: return text(d) + "|length";
    case 3: return "(" + text(d) + ")." + pick({"find", "count", "rfind"}) + "(" + pick(text_literals) + ")";
    case 4: return "nums|" + std::string(pick({"sum", "max", "min", "first", "last", "length"}));
    case 5: return "users|sum(attribute='age')";
    // f is 2.5, so odd factors land on exact halves: for 3, int cuts 7.5 to 7 while round gives 8;
    // for 1, Python's round takes 2.5 to the even 2.
    case 6: return "(f * " + whole(d) + ")|" + pick({"int", "round|int"});
    case 7: return text(d) + "|wordcount";
    case 8: return whole(d) + "|abs";
    case 9: return "(" + text(d) + "|int(" + whole(d) + "))";
    case 10: return "users|selectattr('admin')|list|length";
    default: return "[" + whole(d) + ", " + whole(d) + "]|" + pick({"max", "min", "sum"});
    }
}

// Each form yields a list of texts, which callers rely on when they join, sort or change case.
// Forms that pass through other types convert back at the end.
std::string TemplateGenerator::list(int depth) {
    if (depth <= 0 || chance(30)) {
        if (!lists_.empty() && chance(30)) return pick(lists_);
        return pick(list_names);
    }
    const int d = depth - 1;
    switch (below(16)) {
    case 0: return "(" + text(d) + ").split(" + pick(separators) + ")";
    case 1: return "(" + text(d) + ").split()";
    case 2: return "(" + text(d) + ").rsplit(" + pick({"None, 1", "',', 1", "'a'"}) + ")";
    case 3: return list(d) + "|sort" + pick({"", "(reverse=true)", "(case_sensitive=true)"});
    case 4: return list(d) + "|" + pick({"unique", "reverse"}) + "|list";
    case 5: return list(d) + "|" + pick({"select", "reject"}) + "(" + pick({"'lower'", "'upper'", "'string'", "'in', ['x', 'beta']"}) + ")|list";
    case 6: return "users|" + std::string(pick({"selectattr", "rejectattr"})) + "('admin')|map(attribute='name')|list";
    case 7: return "[" + text(d) + ", " + text(d) + "]";
    case 8: return text(d) + "|list";
    case 9: return "(" + list(d) + ")[" + pick({"1:", ":2", "::-1"}) + "]";
    case 10: return "(" + list(d) + " + " + list(d) + ")";
    // batch yields lists, so the join turns each into one text again: tags in batches of 2 filled
    // with '-' becomes "x+y", "x+-".
    case 11: return list(d) + "|batch(" + pick({"2", "3", "2, '-'"}) + ")|map('join', '+')|list";
    case 12: return list(d) + "|slice(" + pick({"2", "3, '-'"}) + ")|map('join')|list";
    // Grouping by age or admin gives numbers or booleans, hence the final map to string.
    case 13: return "users|groupby('" + std::string(pick({"dept", "age", "admin"})) + "')|map(attribute='grouper')|map('string')|list";
    case 14: return list(d) + "|map('" + std::string(pick({"upper", "lower", "capitalize", "trim", "e"})) + "')|list";
    default: return pick({"d|list", "cols|list", "cols.values()|list", "nomap|list"});
    }
}

// The result need not be a boolean: texts, numbers, lists and maps also appear, so conditions test
// emptiness and zero as well.
std::string TemplateGenerator::truth(int depth) {
    if (depth <= 0 || chance(20)) {
        switch (below(4)) {
        case 0: return pick(falsy_names);
        case 1: return pick(text_names);
        case 2: return pick({"t", "no", "d", "words", "n"});
        default: return texts_.empty() ? "t" : pick(texts_);
        }
    }
    const int d = depth - 1;
    switch (below(14)) {
    case 0: return text(d) + " is " + pick({"lower", "upper", "string", "defined", "escaped"});
    case 1: return whole(d) + " is " + pick({"even", "odd", "divisibleby 3", "number"});
    case 2: return text(d) + " " + pick({"==", "!=", "<", ">="}) + " " + text(d);
    case 3: return whole(d) + " " + pick({"<", ">", "==", "<="}) + " " + whole(d);
    case 4: return text(d) + " in " + text(d);
    case 5: return text(d) + " in " + list(d);
    case 6: return "not " + truth(d);
    case 7: return "(" + truth(d) + " and " + truth(d) + ")";
    case 8: return "(" + truth(d) + " or " + truth(d) + ")";
    case 9: return "(" + text(d) + ")." + pick({"startswith", "endswith"}) + "(" + pick(text_literals) + ")";
    // Jinja's or and and return an operand: blank or name gives "ann", zero and name gives 0. This
    // shows when printable() prints the expression.
    case 10: return list(d);
    case 11: return text(d);
    case 12: return pick(falsy_names) + std::string(" ") + pick({"or", "and"}) + " " + pick(text_names);
    default: return "users|selectattr('admin')|list";
    }
}

std::string TemplateGenerator::printable(int depth) {
    switch (below(9)) {
    case 0: return whole(depth);
    case 1: return list(depth);
    case 2: return truth(depth);
    case 3: return text(depth) + "|" + pick({"e", "escape", "safe", "forceescape", "tojson"});
    default: return text(depth);
    }
}

std::string TemplateGenerator::tag(const std::string& inner) {
    // Repeated entries set the odds: no mark three times in five. pick() returns a reference into
    // the temporary array, so the pointer must be copied here; a reference kept past this
    // statement would dangle.
    const char* left = pick({"", "", "", "-", "+"});
    const char* right = pick({"", "", "", "-"});
    return std::string("{%") + left + " " + inner + " " + right + "%}";
}

std::string TemplateGenerator::statement(int depth) {
    // Values from 6 up open blocks, so at depth 0 only text, prints and the loop or comment piece
    // remain.
    const auto k = below(depth > 0 ? 16 : 6);
    if (k < 2) return pick(plain_pieces);
    if (k < 5) {
        const char* left = pick({"", "", "-"});
        const char* right = pick({"", "", "-"});
        return std::string("{{") + left + " " + printable(2) + " " + right + "}}";
    }
    if (k == 5) {
        // Outside a for, loop would be undefined, so a comment stands in. Inside one, texts_
        // cannot be empty, because the for case pushes its variable before raising loops_.
        if (loops_ == 0) return "{# note #}";
        if (chance(20)) return "{{ loop.changed(" + texts_.back() + ") }}";
        return "{{ loop." + std::string(pick({"index", "index0", "first", "last", "length", "revindex", "cycle('a', 'b', 'c')"})) + " }}";
    }
    const int d = depth - 1;
    switch (k) {
    case 6:
    case 7: {
        // Each branch has its own body(), so a name set in one is not offered to later code, which
        // may run without that branch.
        std::string out = tag("if " + truth(2)) + body(d, 2);
        if (chance(40)) out += tag("elif " + truth(2)) + body(d, 2);
        if (chance(50)) out += tag("else") + body(d, 2);
        return out + tag("endif");
    }
    case 8:
    case 9: {
        const std::string var = "v" + std::to_string(texts_.size());
        std::string head;
        switch (below(4)) {
        case 0: head = "for " + var + " in " + list(2); break;
        case 1: head = "for " + var + " in " + list(1) + " if " + var + " " + pick({"!= 'x'", "is lower", "is string"}); break;
        case 2: head = "for " + var + " in users|map(attribute='name')"; break;
        default: head = "for " + var + " in cols|dictsort|map('first')"; break;
        }
        // Pushed after the head is built, so the random iterable cannot refer to the loop's own
        // variable.
        texts_.push_back(var);
        ++loops_;
        std::string out = tag(head) + body(d, 3);
        if (chance(30)) out += tag("else") + body(d, 1);
        --loops_;
        // Removes exactly var, since body() has already restored texts_ to its earlier length.
        texts_.pop_back();
        return out + tag("endfor");
    }
    case 10: {
        // a set: visible to the rest of this body only (the generator pops it with the body)
        const std::string var = "t" + std::to_string(texts_.size() + ints_.size() + lists_.size());
        // The number in var is the combined size of the three vectors, which grows with each push,
        // so names in scope stay distinct: two texts and one whole number give t3.
        switch (below(3)) {
        case 0: texts_.push_back(var); return tag("set " + var + " = " + text(2));
        case 1: ints_.push_back(var); return tag("set " + var + " = " + whole(2));
        default: lists_.push_back(var); return tag("set " + var + " = " + list(2));
        }
    }
    case 11: {
        // A plain set inside a for is lost after each iteration, so the sums live in a namespace.
        // The ages add up to 30 + 25 + 35 + 25 = 115.
        const std::string ns = "ns" + std::to_string(loops_) + std::to_string(below(1000));
        return tag("set " + ns + " = namespace(c=0, s='')") + tag("for u in users") +
               tag("set " + ns + ".c = " + ns + ".c + u.age") + tag("set " + ns + ".s = " + ns + ".s ~ " + text(1)) +
               tag("endfor") + "{{ " + ns + ".c }}{{ " + ns + ".s }}";
    }
    case 12: {
        const std::string m = "m" + std::to_string(macros_++);
        std::string out = tag("macro " + m + "(a, b='" + std::string(pick({"x", "ß", ""})) + "')");
        texts_.push_back("a");
        texts_.push_back("b");
        out += body(0, 2) + "{{ a ~ b }}";
        // The parameters must leave scope before the call arguments are generated, as a and b have
        // no meaning outside the macro. The first call uses the default of b, the second passes it
        // by keyword.
        texts_.resize(texts_.size() - 2);
        return out + tag("endmacro") + "{{ " + m + "(" + text(1) + ") }}{{ " + m + "(" + text(1) + ", b=" + text(1) + ") }}";
    }
    case 13: return tag("filter " + std::string(pick({"upper", "trim", "title", "replace('a', '@')", "center(12)"}))) + body(d, 2) + tag("endfilter");
    case 14: return tag("set blk") + body(d, 2) + tag("endset") + "[{{ blk|" + pick({"trim", "length", "upper"}) + " }}]";
    default: return tag("with w = " + text(1)) + "{{ w }}" + body(d, 1) + tag("endwith");
    }
}

std::string TemplateGenerator::body(int depth, int statements) {
    const auto texts = texts_.size(), ints = ints_.size(), lists = lists_.size();
    std::string out;
    // Gives 1 to statements pieces, so statements must be at least 1.
    const auto n = 1 + below(static_cast<std::size_t>(statements));
    for (std::size_t i = 0; i < n; ++i) out += statement(depth);
    texts_.resize(texts);
    ints_.resize(ints);
    lists_.resize(lists);
    return out;
}

std::string TemplateGenerator::next() {
    // state_ is left alone, so successive calls continue one random sequence and give new
    // templates.
    macros_ = 0;
    texts_.clear();
    ints_.clear();
    lists_.clear();
    loops_ = 0;
    // Up to five top-level statements, with blocks nested at most three deep.
    std::string out = body(3, 5);
    // Jinja2 by default drops a single newline at the end of a template, and this ending reaches
    // that rule.
    if (chance(30)) out += "\n";
    return out;
}

} // namespace qv::jinja
