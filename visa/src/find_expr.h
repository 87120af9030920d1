// The VISA search-expression dialect used by viFindRsrc.
#pragma once

#include <regex>
#include <string_view>

#include "visa.h"

namespace pvisa {

// A compiled search expression: '?' one character, '*' and '+' repeat what
// precedes them, '[..]' and '[^..]' character sets, '|' alternatives and
// '(..)' groups; every other character stands for itself. Matching covers the
// whole name and ignores letter case, as VISA does.
class FindExpression {
public:
    // VI_SUCCESS or VI_ERROR_INV_EXPR (empty, unbalanced, a repeat with
    // nothing before it, or an attribute clause, which we do not evaluate).
    ViStatus compile(std::string_view expr);
    bool matches(std::string_view name) const;

private:
    std::regex m_regex;
};

}  // namespace pvisa
