#include "find_expr.h"

#include <string>

namespace pvisa {

ViStatus FindExpression::compile(std::string_view expr) {
    if (expr.empty())
        return VI_ERROR_INV_EXPR;
    std::string pattern;
    bool inSet = false;
    bool canRepeat = false;  // a repeat operator needs an atom before it
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        if (inSet) {
            if (c == ']' && pattern.back() != '[' && pattern.back() != '^') {
                inSet = false;
                canRepeat = true;
            }
            if (c == '\\')
                pattern += '\\';
            pattern += c;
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
                break;
            case '?':
                pattern += '.';
                canRepeat = true;
                break;
            case '*':
            case '+':
                if (!canRepeat)
                    return VI_ERROR_INV_EXPR;
                pattern += c;
                canRepeat = false;
                break;
            case '(':
            case '|':
                pattern += c;
                canRepeat = false;
                break;
            case ')':
                pattern += c;
                canRepeat = true;
                break;
            case '{':
            case '}':
                return VI_ERROR_INV_EXPR;
            case '.':
            case '^':
            case '$':
            case '\\':
            case ']':
                pattern += '\\';
                pattern += c;
                canRepeat = true;
                break;
            default:
                pattern += c;
                canRepeat = true;
                break;
        }
    }
    if (inSet)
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
