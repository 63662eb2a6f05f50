#pragma once
// The checker's texts for people: one issue as a line, a report of an issue list, the rule listing, and
// checking a script stored in a file. Nothing in the server calls these; quorvan-check does.
#include "common/issue.h"

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qv {

//! One issue as one line: tag, [section], (line N), message.
std::string issue_text(const Issue& issue);

//! A count line, a rule, and the issues grouped by section in order of first occurrence; no final LF.
std::string report(const std::vector<Issue>& issues);

//! Writes the rule listing (id, default state, description) to `out`, one line per write.
void list_checks(std::ostream& out);
//! Writes the rule listing to the standard output.
void list_checks();

//! Checks the script in the file at `path`, read as strict UTF-8 with CR LF and CR turned into LF (a
//! byte-order mark is kept). Throws std::runtime_error when the file cannot be read or is not UTF-8.
std::vector<Issue> check_file(const std::string& path, const std::set<std::string>& disabled = {});

} // namespace qv
