// The attribute clause of a search expression ("?*INSTR{VI_ATTR_TERMCHAR ==
// 10 && !(VI_ATTR_INTF_NUM > 0)}") and the whole expression, name pattern
// and clause together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "backend.h"
#include "find_expr.h"

namespace pvisa {

// An attribute as a clause names it.
struct AttributeRef {
    enum class Kind { Unsigned, Signed, Text };
    ViAttr id = 0;
    Kind kind = Kind::Unsigned;
};

// The resource attribute of that name ("VI_ATTR_TERMCHAR"); nullopt when
// there is none (attributes.cpp).
std::optional<AttributeRef> attributeNamed(std::string_view name);

// A compiled clause: relations `attribute op value` joined by `!`, `&&`
// and `||` (in that order of precedence) and grouped by parentheses. A
// number (decimal, negative or 0x hexadecimal) compares with `==`, `!=`,
// `<`, `<=`, `>`, `>=`; a string in double quotes compares with `==` and
// `!=` only and is a pattern of the search dialect, matched against the
// whole value without regard to letter case. A relation on an attribute
// the resource lacks is false.
//
// Compiled to postfix with explicit stacks and evaluated the same way, so
// neither compiling nor matching recurses, whatever the nesting.
class AttributeFilter {
public:
    // VI_SUCCESS or VI_ERROR_INV_EXPR (empty, unbalanced, an unknown
    // attribute, a value of the wrong kind for its attribute, an ordering
    // operator on a string, a number out of range, a bad string pattern).
    ViStatus compile(std::string_view clause);
    // `read` gives an attribute's value (numbers sign-extended for signed
    // attributes); false when the resource has no such attribute.
    using Reader = std::function<bool(ViAttr, AttrValue &)>;
    bool matches(const Reader &read);

private:
    enum class Cmp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
    struct Node {
        enum Kind : std::uint8_t { Relation, Not, And, Or } kind = Relation;
        Cmp cmp = Cmp::Eq;
        AttributeRef attr;
        bool negative = false;  // a number: sign and magnitude
        std::uint64_t magnitude = 0;
        int pattern = -1;  // a string: its pattern, -1 for ""
    };
    bool evaluate(const Node &n, const Reader &read);

    std::vector<Node> m_postfix;
    std::vector<FindExpression> m_patterns;
};

// A search expression as viFindRsrc takes it: the name pattern and, after
// it, an optional attribute clause in braces.
class SearchExpression {
public:
    // VI_SUCCESS or VI_ERROR_INV_EXPR.
    ViStatus compile(std::string_view expr);
    const std::string_view namePart() const { return m_namePart; }
    FindExpression &name() { return m_name; }
    // Nullptr when the expression has no clause.
    AttributeFilter *filter() { return m_filter ? &*m_filter : nullptr; }

private:
    std::string_view m_namePart;
    FindExpression m_name;
    std::optional<AttributeFilter> m_filter;
};

}  // namespace pvisa
