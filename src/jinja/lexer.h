#pragma once
// Cuts template source into tokens: text data, the delimiters of print and statement tags, and the
// tokens inside tags. Comments and the delimiters' whitespace control are handled here; `{% raw %}` blocks
// come out as data.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::jinja {

enum class Tok : std::uint8_t {
    Data,       // text outside tags
    VarBegin,   // {{
    VarEnd,     // }}
    BlockBegin, // {%
    BlockEnd,   // %}
    Name,
    String,
    Integer,
    Float,
    Operator,   // text holds the operator
    Eof,
};

struct Token {
    Tok type = Tok::Eof;
    std::string text; // data, name, operator, or the decoded string literal
    std::int64_t ival = 0;
    double fval = 0.0;
    int line = 1;
};

//! Tokenizes `source` with the default settings: CR LF and CR read as LF, one trailing line feed dropped.
//! Throws TemplateSyntaxError.
std::vector<Token> tokenize(std::string_view source);

//! Human form of a token for messages ("end of print statement", "'}'").
std::string describe(const Token& t);

} // namespace qv::jinja
