#include "find_expr.h"

#include <cstring>
#include <string>

namespace pvisa {

namespace {

// A character taken literally. Only the regex engine's operators get a
// backslash: before a letter it would make a class such as \d.
void appendLiteral(std::string &pattern, char c) {
    if (c != '\0' && std::strchr("\\^$.|?*+()[]{}-/", c))
        pattern += '\\';
    pattern += c;
}

}  // namespace

ViStatus FindExpression::compile(std::string_view expr) {
    if (expr.empty())
        return VI_ERROR_INV_EXPR;
    std::string pattern;
    bool inSet = false;
    bool canRepeat = false;   // a repeat operator needs an atom before it
    bool emptyBranch = true;  // nothing yet since the start, '(' or '|'
    int depth = 0;
    for (size_t i = 0; i < expr.size(); ++i) {
        char c = expr[i];
        const bool escaped = c == '\\';
        if (escaped) {
            if (++i == expr.size())
                return VI_ERROR_INV_EXPR;
            c = expr[i];
        }
        if (inSet) {
            if (!escaped && c == ']' && pattern.back() != '[' && pattern.back() != '^') {
                inSet = false;
                pattern += c;
            } else if (escaped || c == '\\' || c == ']' || c == '[') {
                appendLiteral(pattern, c);
            } else {
                pattern += c;
            }
            continue;
        }
        if (escaped) {
            appendLiteral(pattern, c);
            canRepeat = true;
            emptyBranch = false;
            continue;
        }
        switch (c) {
            case '[':
                inSet = true;
                pattern += c;
                if (i + 1 < expr.size() && expr[i + 1] == '^') {
                    pattern += '^';
                    ++i;
                }
                canRepeat = true;
                emptyBranch = false;
                break;
            case '?':
                pattern += '.';
                canRepeat = true;
                emptyBranch = false;
                break;
            case '*':
            case '+':
                if (!canRepeat)
                    return VI_ERROR_INV_EXPR;
                pattern += c;
                canRepeat = false;
                break;
            case '(':
                ++depth;
                pattern += c;
                canRepeat = false;
                emptyBranch = true;
                break;
            case '|':
                if (emptyBranch)
                    return VI_ERROR_INV_EXPR;
                pattern += c;
                canRepeat = false;
                emptyBranch = true;
                break;
            case ')':
                if (emptyBranch || --depth < 0)
                    return VI_ERROR_INV_EXPR;
                pattern += c;
                canRepeat = true;
                break;
            case '{':
            case '}':
                return VI_ERROR_INV_EXPR;
            default:
                appendLiteral(pattern, c);
                canRepeat = true;
                emptyBranch = false;
                break;
        }
    }
    if (inSet || emptyBranch || depth != 0)
        return VI_ERROR_INV_EXPR;
    try {
        m_regex =
            std::regex(pattern, std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
    } catch (const std::regex_error &) {
        return VI_ERROR_INV_EXPR;
    }
    return VI_SUCCESS;
}

bool FindExpression::matches(std::string_view name) const {
    return std::regex_match(name.begin(), name.end(), m_regex);
}

}  // namespace pvisa
