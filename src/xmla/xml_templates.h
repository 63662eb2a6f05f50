#pragma once
// The numbered XMLA reply templates: complete SOAP envelopes in the dialect of Analysis Services 2008, with
// named placeholders such as "{Message}". Every reply the front end sends is one of them, filled.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

//! Template number to reply text. Built once on first use, read-only afterwards (safe to share between
//! threads).
const std::map<int, std::string>& TEMPLATES();

//! The template `number`; throws std::out_of_range for a number without a template.
const std::string& xml_template(int number);

//! One placeholder ("{Name}", braces included) and the text that replaces it.
using TemplateFill = std::pair<std::string_view, std::string_view>;

//! Replaces every occurrence of each placeholder in one pass over the template: text that was put in is
//! never searched again, so a value holding "{Cells}" stays as it is. A placeholder without a value stays.
std::string fill_template(std::string_view text, const std::vector<TemplateFill>& fills);

} // namespace qv
