#pragma once
// Texts for other languages, as the HTML, URL and JSON filters of the template language write them: the
// exact bytes of markupsafe, urllib.parse, html.unescape and json.dumps.
#include "jinja/value.h"

#include <string>
#include <string_view>

namespace qv::jinja {

//! markupsafe's escape: & < > ' " as &amp; &lt; &gt; &#39; &#34;.
std::string html_escape(std::string_view s);
//! Python's html.unescape: named references (with or without ';', longest known prefix) and numeric ones.
std::string html_unescape(std::string_view s);
//! markupsafe's striptags: comments and tags removed, white space runs made one blank, references read.
std::string strip_tags(std::string_view s);
//! urllib.parse.quote of the UTF-8 bytes: letters, digits and "_.-~" stay, "/" too unless `for_query`, where
//! a blank also becomes "+".
std::string url_quote(std::string_view s, bool for_query);
//! Python's json.dumps(v, sort_keys=True, indent=indent) with <, >, & and ' written as \u escapes, as the
//! tojson filter gives it. `indent` none: one line; a number or a text: one item per line. Fails for
//! values that JSON cannot hold, for map keys that cannot be sorted, and for values nested too deeply.
std::string to_json(const Val& v, const Val& indent);

} // namespace qv::jinja
