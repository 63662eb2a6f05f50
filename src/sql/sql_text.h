#pragma once
// The small text operations that give generated SQL its shape: source aliases, re-indentation, the column
// references of a level expression, and the pieces of a join clause. None keeps state.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class CubeModel;

//! The indentation unit of generated SQL.
inline constexpr std::string_view _IND = "    ";

//! `table_name` with every character that is not a word character (letter or digit of any script, "_")
//! replaced by "_", one for one: "db.sales" gives "db_sales".
std::string _source_alias(std::string_view table_name);

//! The alias of each source's grouped query, by source number - 1: `_source_alias` of its table name, made
//! distinct where two names differ only in non-word characters ("a.b" and "a_b"): a later source whose
//! alias is taken gets "_" and its number appended (again, until the alias is free).
std::vector<std::string> source_aliases(const CubeModel& cube);

//! A name under which a derived table can stand for the table `table_name`: the name itself when it is one
//! identifier (plain, or in double quotes or backticks); for a qualified name ("db.sales", `"db"."sales"`)
//! its last part, which is the name the engines expose for the table written without an alias; otherwise
//! `_source_alias` of it.
std::string derived_table_alias(std::string_view table_name);

//! Every non-blank line of `block` stripped and prefixed by `level` indentation units, joined by "\n"; no
//! line feed at the end. Lines end only at line feeds outside '...' literals, quoted names and comments (a
//! carriage return before one goes with it): a literal keeps its text, other line separators included.
std::string _reindent(std::string_view block, int level);

//! Every line of `text` that holds more than white space prefixed by `level` indentation units, its own
//! indentation kept; blank lines kept as they are. Joined by "\n", no line feed at the end. Lines end as
//! `_reindent` ends them.
std::string _shift(std::string_view text, int level);

//! The distinct qualified column references of a level expression ("table.column", the column plain or in
//! double quotes), in order of first appearance, each as "table.column as table_cleancolumn".
std::vector<std::string> _extract_and_format_columns(std::string_view text);

//! The distinct references "alias.column" in `text`, in order of first appearance; the alias must not
//! follow a word character.
std::vector<std::string> _get_alias_columns(std::string_view text, std::string_view alias);

//! The column names that a measure expression reads without a table qualifier ("sum(amount)" reads
//! "amount"), distinct, in order of first appearance, as written (quoted names keep their quotes). Function
//! names, SQL keywords, type names after AS or "::", literals and qualified references are not columns.
std::vector<std::string> unqualified_columns(std::string_view expression);

//! One comparison of a join's ON condition: the two operands as written (with their blanks), their byte
//! offsets in the join text, and the operator.
struct JoinComparison {
    std::string_view left, right, op;
    std::size_t left_at = 0, right_at = 0;
};

//! The comparisons of the ON condition of `join_text` ("LEFT JOIN t a ON x = a.y AND a.z <= 3"): the
//! condition is cut at every AND outside parentheses and literals, each part at its first comparison
//! operator (=, <>, !=, <=, >=, <, >) outside parentheses and literals. Parts without an operator are left
//! out; empty when the text has no ON.
std::vector<JoinComparison> join_comparisons(std::string_view join_text);

} // namespace qv
