/*
 * Turns the attribute clause of a search expression into a flat postfix list and evaluates that
 * list for one resource at a time. SearchExpression::compile cuts the text at the first unescaped
 * brace, hands the inside to AttributeFilter::compile and the rest to the name pattern. Each
 * relation becomes one node; a string value is compiled into m_patterns and the node keeps only
 * its index, so the two vectors belong together. matches() then runs the nodes over a small stack,
 * fetching attribute values through the caller's reader. It relies on the list being well formed,
 * so compile must have returned VI_SUCCESS first.
 */
#include "find_filter.h"

#include <cctype>

namespace pvisa {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool identStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A number as sign and magnitude: decimal, negative decimal or 0x hex.
bool readNumber(std::string_view text, size_t &i, bool &negative, std::uint64_t &magnitude) {
    negative = false;
    magnitude = 0;
    // The sign comes before the base prefix, so "-0x10" reads as negative with magnitude 16.
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    unsigned base = 10;
    // A lone "0" stays decimal because the prefix needs a second character. "0x" with no digits
    // after it is refused below, since nothing is read past `start`.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    const size_t start = i;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(c))
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            break;
        // Tests before multiplying, so the product cannot wrap. With magnitude 1844674407370955161
        // in base 10, a digit 5 still fits and gives UINT64_MAX, while a digit 6 lowers the limit
        // to ...160 and is refused.
        if (magnitude > (UINT64_MAX - digit) / base)
            return false;  // out of range
        magnitude = magnitude * base + digit;
    }
    // No digits at all, or digits that run into a word, such as "10V" or "0x1G".
    if (i == start || (i < text.size() && identChar(text[i])))
        return false;
    // "-0" must equal 0; compareNumbers decides on the sign first and would otherwise put it below
    // zero.
    if (magnitude == 0)
        negative = false;
    return true;
}

// -1, 0 or 1 as a is less than, equal to or more than b.
int compareNumbers(bool aNeg, std::uint64_t a, bool bNeg, std::uint64_t b) {
    // Valid only because zero is never marked negative, which both readNumber and evaluate ensure.
    if (aNeg != bNeg)
        return aNeg ? -1 : 1;
    const int byMagnitude = a < b ? -1 : a > b ? 1 : 0;
    // Below zero the larger magnitude is the smaller number: for -5 and -3 byMagnitude is 1 and
    // the result -1.
    return aNeg ? -byMagnitude : byMagnitude;
}

}  // namespace

// A two-state parser: `operand` tells whether a value or an operator must come next, which is what
// refuses "a b", "()" and "&& a". After a failure the nodes gathered so far stay in the lists, so
// the filter is usable only after VI_SUCCESS.
ViStatus AttributeFilter::compile(std::string_view clause) {
    *this = AttributeFilter();
    // Shunting-yard: operators wait on a stack until one of lower or equal
    // precedence comes; `!` is unary and binds to the right.
    enum Op : std::uint8_t { Open, Not = Node::Not, And = Node::And, Or = Node::Or };
    auto precedence = [](std::uint8_t op) {
        return op == Not ? 3 : op == And ? 2 : op == Or ? 1 : 0;
    };
    std::vector<std::uint8_t> ops;
    bool operand = true;  // an operand (relation, '(' or '!') comes next
    size_t i = 0;
    // Moves waiting operators to the output, stopping at an open parenthesis. Equal precedence
    // pops too, so `&&` and `||` group from the left. In "a && b || c" the `||` first pops the
    // `&&`, giving a b && c ||.
    auto popWhile = [&](int prec) {
        while (!ops.empty() && ops.back() != Open && precedence(ops.back()) >= prec) {
            Node n;
            n.kind = static_cast<Node::Kind>(ops.back());
            m_postfix.push_back(n);
            ops.pop_back();
        }
    };
    for (;;) {
        while (i < clause.size() && isSpace(clause[i]))
            ++i;
        if (i == clause.size())
            break;
        const char c = clause[i];
        if (operand) {
            if (c == '(') {
                ops.push_back(Open);
                ++i;
                continue;
            }
            // Pushed without popping anything, because its operand is still to come; "!!a"
            // therefore stacks two and yields a, Not, Not. A "!=" here has no left side and falls
            // through to the name check, which refuses it.
            if (c == '!' && (i + 1 == clause.size() || clause[i + 1] != '=')) {
                ops.push_back(Not);
                ++i;
                continue;
            }
            if (!identStart(c))
                return VI_ERROR_INV_EXPR;
            const size_t start = i;
            while (i < clause.size() && identChar(clause[i]))
                ++i;
            std::optional<AttributeRef> attr = attributeNamed(clause.substr(start, i - start));
            if (!attr)
                return VI_ERROR_INV_EXPR;
            while (i < clause.size() && isSpace(clause[i]))
                ++i;
            Node n;
            n.attr = *attr;
            // The two-character operators are tried first, or "<=" would be taken as "<" with a
            // stray "=". substr shortens itself at the end of the clause, so no length check is
            // needed.
            const std::string_view rest = clause.substr(i);
            if (rest.substr(0, 2) == "==") {
                n.cmp = Cmp::Eq;
            } else if (rest.substr(0, 2) == "!=") {
                n.cmp = Cmp::Ne;
            } else if (rest.substr(0, 2) == "<=") {
                n.cmp = Cmp::Le;
            } else if (rest.substr(0, 2) == ">=") {
                n.cmp = Cmp::Ge;
            } else if (rest.substr(0, 1) == "<") {
                n.cmp = Cmp::Lt;
            } else if (rest.substr(0, 1) == ">") {
                n.cmp = Cmp::Gt;
            } else {
                return VI_ERROR_INV_EXPR;
            }
            i += n.cmp == Cmp::Lt || n.cmp == Cmp::Gt ? 1 : 2;
            while (i < clause.size() && isSpace(clause[i]))
                ++i;
            const bool text = attr->kind == AttributeRef::Kind::Text;
            if (i < clause.size() && clause[i] == '"') {
                // A string: up to the next unescaped quote; the backslash
                // stays for the pattern, which reads it as an escape.
                if (!text || (n.cmp != Cmp::Eq && n.cmp != Cmp::Ne))
                    return VI_ERROR_INV_EXPR;
                const size_t from = ++i;
                // An escaped character is stepped over as a pair, so \" does not end the string. A
                // backslash at the very end carries `i` past the size, hence the >= test before
                // the substr.
                while (i < clause.size() && clause[i] != '"')
                    i += clause[i] == '\\' ? 2 : 1;
                if (i >= clause.size())
                    return VI_ERROR_INV_EXPR;
                const std::string_view pattern = clause.substr(from, i - from);
                ++i;
                // FindExpression refuses an empty pattern, so an empty string keeps index -1 and
                // evaluate tests for an empty value instead.
                if (!pattern.empty()) {
                    FindExpression fx;
                    if (fx.compile(pattern) != VI_SUCCESS)
                        return VI_ERROR_INV_EXPR;
                    n.pattern = static_cast<int>(m_patterns.size());
                    m_patterns.push_back(std::move(fx));
                }
            } else {
                // Reached for any value not in quotes: a text attribute cannot take one, and a
                // missing value fails in readNumber for want of digits.
                if (text || !readNumber(clause, i, n.negative, n.magnitude))
                    return VI_ERROR_INV_EXPR;
            }
            m_postfix.push_back(n);
            operand = false;
            continue;
        }
        if (c == ')') {
            // Flushes the operators inside the group. If no '(' is left underneath, the ')' has no
            // partner. `operand` stays false, as the finished group is itself an operand.
            popWhile(1);
            if (ops.empty())
                return VI_ERROR_INV_EXPR;
            ops.pop_back();
            ++i;
            continue;
        }
        const std::string_view two = clause.substr(i, 2);
        if (two != "&&" && two != "||")
            return VI_ERROR_INV_EXPR;
        const Op op = two == "&&" ? And : Or;
        popWhile(precedence(op));
        ops.push_back(op);
        operand = true;
        i += 2;
    }
    if (operand)
        return VI_ERROR_INV_EXPR;  // empty, or ends with an operator
    popWhile(1);
    if (!ops.empty())
        return VI_ERROR_INV_EXPR;  // a '(' never closed
    return VI_SUCCESS;
}

// A missing attribute makes the relation false for `!=` as well as `==`. Negating outside differs:
// without attribute X, "X != 1" is false but "!(X == 1)" is true.
bool AttributeFilter::evaluate(const Node &n, const Reader &read) {
    AttrValue value;
    if (!read(n.attr.id, value))
        return false;
    if (n.attr.kind == AttributeRef::Kind::Text) {
        const bool equal = n.pattern < 0
                               ? value.text.empty()
                               : m_patterns[static_cast<size_t>(n.pattern)].matches(value.text);
        return n.cmp == Cmp::Eq ? equal : !equal;
    }
    const bool negative =
        n.attr.kind == AttributeRef::Kind::Signed && static_cast<std::int64_t>(value.number) < 0;
    // Unsigned subtraction gives the magnitude even for the lowest 64-bit value, where negating
    // the signed number would overflow. For -1 it yields 1.
    const std::uint64_t magnitude =
        negative ? std::uint64_t(0) - static_cast<std::uint64_t>(value.number)
                 : static_cast<std::uint64_t>(value.number);
    const int order = compareNumbers(negative, magnitude, n.negative, n.magnitude);
    switch (n.cmp) {
        case Cmp::Eq:
            return order == 0;
        case Cmp::Ne:
            return order != 0;
        case Cmp::Lt:
            return order < 0;
        case Cmp::Le:
            return order <= 0;
        case Cmp::Gt:
            return order > 0;
        case Cmp::Ge:
            return order >= 0;
    }
    return false;
}

// Both sides of `&&` and `||` are evaluated, so `read` is called once for each relation whatever
// the outcome. A filter with no nodes matches nothing.
bool AttributeFilter::matches(const Reader &read) {
    std::vector<char> stack;
    stack.reserve(m_postfix.size());
    for (const Node &n : m_postfix) {
        switch (n.kind) {
            case Node::Relation:
                stack.push_back(evaluate(n, read));
                break;
            case Node::Not:
                stack.back() = !stack.back();
                break;
            case Node::And:
            case Node::Or: {
                // The right operand is on top; the result then overwrites the left one, so two
                // entries become one.
                const bool b = stack.back();
                stack.pop_back();
                stack.back() = n.kind == Node::And ? (stack.back() && b) : (stack.back() || b);
                break;
            }
        }
    }
    return !stack.empty() && stack.back();
}

ViStatus SearchExpression::compile(std::string_view expr) {
    m_filter.reset();
    // The clause starts at the first brace that is no escaped character.
    size_t brace = std::string_view::npos;
    for (size_t i = 0; i < expr.size(); ++i) {
        if (expr[i] == '\\') {
            ++i;
        } else if (expr[i] == '{') {
            brace = i;
            break;
        }
    }
    // A view into `expr`, not a copy: the caller's text must outlive any use of namePart(). With
    // no brace, npos takes the whole text.
    m_namePart = expr.substr(0, brace);
    if (brace != std::string_view::npos) {
        // The clause must end the expression, with not even a space after it. This also guarantees
        // two distinct brace characters, so the length computed below cannot go negative.
        if (expr.back() != '}')
            return VI_ERROR_INV_EXPR;
        // Blanks before the brace are dropped, so "?*INSTR {...}" works. Without a clause,
        // trailing blanks remain part of the pattern.
        while (!m_namePart.empty() && isSpace(m_namePart.back()))
            m_namePart.remove_suffix(1);
        m_filter.emplace();
        if (m_filter->compile(expr.substr(brace + 1, expr.size() - brace - 2)) != VI_SUCCESS)
            return VI_ERROR_INV_EXPR;
    }
    return m_name.compile(m_namePart);
}

}  // namespace pvisa
