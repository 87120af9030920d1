/*
 * Matches resource names against a search expression in one pass over the name. compile() turns
 * the expression into tokens, the tokens into postfix order and those into a nondeterministic
 * automaton; matches() then walks a name through deterministic states that step() builds on demand
 * and caches. Each deterministic state stands for a set of automaton states, and the cache is
 * emptied when it outgrows its budget. compile() has to succeed before names are matched. Since
 * matches() fills the cache and work buffers, one object must not be used by two threads at once.
 */
#include "find_expr.h"

#include <algorithm>
#include <map>
#include <utility>

namespace pvisa {

namespace {

// Memory the cache of deterministic states may take before it starts over.
constexpr size_t kCacheBudget = 4u << 20;

// ASCII only, whatever the locale. Sets hold both cases of a letter, so matches() need test names
// in lower case only.
unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// A set is 256 bits in four words, one bit for each byte value: 'A' (65) is bit 1 of word 1, as 65
// >> 6 is 1 and 65 & 63 is 1.
void addChar(std::array<std::uint64_t, 4> &s, unsigned char c) {
    s[c >> 6] |= std::uint64_t(1) << (c & 63);
}

// Letters stand for both cases.
void foldCase(std::array<std::uint64_t, 4> &s) {
    for (unsigned char c = 'a'; c <= 'z'; ++c) {
        const unsigned char u = static_cast<unsigned char>(c - ('a' - 'A'));
        const bool either = ((s[c >> 6] >> (c & 63)) & 1) || ((s[u >> 6] >> (u & 63)) & 1);
        if (either) {
            addChar(s, c);
            addChar(s, u);
        }
    }
}

// The expression as tokens; sets already resolved to character sets.
struct Token {
    enum Kind { Atom, Open, Close, Star, Plus, Alt, Concat } kind;
    std::array<std::uint64_t, 4> set{};
};

// Reads a set after its '['; `i` ends on the closing ']'. False when
// unclosed or a range runs backwards.
bool readSet(std::string_view expr, size_t &i, std::array<std::uint64_t, 4> &set) {
    bool negate = false;
    if (i + 1 < expr.size() && expr[i + 1] == '^') {
        negate = true;
        ++i;
    }
    bool first = true;  // a ']' right after '[' or '[^' is a member
    for (;;) {
        if (++i >= expr.size())
            return false;
        unsigned char lo = static_cast<unsigned char>(expr[i]);
        if (lo == '\\') {
            if (++i >= expr.size())
                return false;
            lo = static_cast<unsigned char>(expr[i]);
        } else if (lo == ']' && !first) {
            break;
        }
        first = false;
        unsigned char hi = lo;
        // "a-z" is a range; a '-' before the closing ']' is a member.
        if (i + 2 < expr.size() && expr[i + 1] == '-' && expr[i + 2] != ']') {
            i += 2;
            hi = static_cast<unsigned char>(expr[i]);
            if (hi == '\\') {
                if (++i >= expr.size())
                    return false;
                hi = static_cast<unsigned char>(expr[i]);
            }
            if (hi < lo)
                return false;
        }
        // The counter is wider than a byte, so a range ending at 255 stops instead of wrapping to
        // 0.
        for (unsigned c = lo; c <= hi; ++c)
            addChar(set, static_cast<unsigned char>(c));
    }
    // Folding comes before negation: "[^a]" must leave out 'A' too, whereas folding the negated
    // set would bring 'a' back because 'A' is in it.
    foldCase(set);
    if (negate) {
        for (std::uint64_t &w : set)
            w = ~w;
    }
    return true;
}

// Splits the expression into tokens and checks its form.
bool tokenize(std::string_view expr, std::vector<Token> &tokens) {
    if (expr.empty())
        return false;
    bool canRepeat = false;   // a repeat operator needs an atom before it
    bool emptyBranch = true;  // nothing yet since the start, '(' or '|'
    long depth = 0;
    for (size_t i = 0; i < expr.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(expr[i]);
        Token t{Token::Atom, {}};
        if (c == '\\') {
            if (++i == expr.size())
                return false;
            c = static_cast<unsigned char>(expr[i]);
            addChar(t.set, c);
            foldCase(t.set);
        } else {
            switch (c) {
                case '[':
                    if (!readSet(expr, i, t.set))
                        return false;
                    break;
                // Any one character. '*' and '+' repeat what precedes them, so "?*" matches any
                // text, even none.
                case '?':
                    t.set.fill(~std::uint64_t(0));
                    break;
                case '*':
                case '+':
                    if (!canRepeat)
                        return false;
                    tokens.push_back({c == '*' ? Token::Star : Token::Plus, {}});
                    canRepeat = false;
                    continue;
                case '(':
                    ++depth;
                    tokens.push_back({Token::Open, {}});
                    canRepeat = false;
                    emptyBranch = true;
                    continue;
                case '|':
                    if (emptyBranch)
                        return false;
                    tokens.push_back({Token::Alt, {}});
                    canRepeat = false;
                    emptyBranch = true;
                    continue;
                case ')':
                    if (emptyBranch || --depth < 0)
                        return false;
                    tokens.push_back({Token::Close, {}});
                    canRepeat = true;
                    continue;
                case '{':
                case '}':
                    return false;
                default:
                    addChar(t.set, c);
                    foldCase(t.set);
                    break;
            }
        }
        tokens.push_back(t);
        canRepeat = true;
        emptyBranch = false;
    }
    // A branch still empty means the expression ended in '|', a depth above 0 an unclosed '('.
    // toPostfix() and compile() pop their stacks without checks and rely on both being refused.
    return !emptyBranch && depth == 0;
}

// Orders the tokens operator-last (postfix), with explicit concatenation,
// using a stack of pending operators instead of recursion.
std::vector<Token> toPostfix(std::vector<Token> &&tokens) {
    // "ab|c" becomes a b Concat c Alt: the '|' binds less than the waiting Concat and so sends it
    // out first.
    std::vector<Token> out;
    out.reserve(tokens.size() * 2);
    std::vector<Token::Kind> ops;
    // An open parenthesis ranks lowest, so pushOp() stops at it and the operators outside the
    // group stay put.
    auto precedence = [](Token::Kind k) {
        return k == Token::Concat ? 2 : k == Token::Alt ? 1 : 0;
    };
    auto pushOp = [&](Token::Kind k) {
        while (!ops.empty() && precedence(ops.back()) >= precedence(k)) {
            out.push_back({ops.back(), {}});
            ops.pop_back();
        }
        ops.push_back(k);
    };
    bool operand = false;  // the last token ended an operand
    for (Token &t : tokens) {
        switch (t.kind) {
            case Token::Atom:
                if (operand)
                    pushOp(Token::Concat);
                out.push_back(std::move(t));
                operand = true;
                break;
            case Token::Open:
                if (operand)
                    pushOp(Token::Concat);
                ops.push_back(Token::Open);
                operand = false;
                break;
            case Token::Close:
                while (ops.back() != Token::Open) {
                    out.push_back({ops.back(), {}});
                    ops.pop_back();
                }
                ops.pop_back();
                operand = true;
                break;
            // A repeat operator binds tightest and already follows its operand, so it goes
            // straight out. `operand` stays true, so an atom after it is concatenated.
            case Token::Star:
            case Token::Plus:
                out.push_back({t.kind, {}});
                break;
            case Token::Alt:
                pushOp(Token::Alt);
                operand = false;
                break;
            case Token::Concat:
                break;
        }
    }
    while (!ops.empty()) {
        out.push_back({ops.back(), {}});
        ops.pop_back();
    }
    return out;
}

}  // namespace

size_t FindExpression::SetHash::operator()(const std::vector<int> &v) const noexcept {
    size_t h = v.size();
    for (int x : v)
        h = (h ^ static_cast<size_t>(x)) * 0x100000001B3ull;
    return h;
}

bool FindExpression::inSet(int set, unsigned char c) const {
    return (m_sets[static_cast<size_t>(set)][c >> 6] >> (c & 63)) & 1;
}

// Starts from an empty object, so nothing of an earlier expression or its cached states remains,
// even on failure.
ViStatus FindExpression::compile(std::string_view expr) {
    *this = FindExpression();
    std::vector<Token> tokens;
    if (!tokenize(expr, tokens))
        return VI_ERROR_INV_EXPR;
    // Thompson's construction: each fragment is a start state and the
    // unconnected exits (state * 2 + 1 for `out1`, state * 2 for `out`).
    struct Fragment {
        int start;
        std::vector<int> exits;
    };
    std::vector<Fragment> stack;
    std::map<CharSet, int> setIndex;
    // Exit 7 is `out1` of state 3 and exit 6 its `out`. Numbers are used instead of pointers
    // because m_nfa moves as it grows.
    auto connect = [&](const std::vector<int> &exits, int to) {
        for (int e : exits) {
            NfaState &s = m_nfa[static_cast<size_t>(e / 2)];
            (e % 2 ? s.out1 : s.out) = to;
        }
    };
    auto add = [&](NfaState s) {
        m_nfa.push_back(s);
        return static_cast<int>(m_nfa.size() - 1);
    };
    for (Token &t : toPostfix(std::move(tokens))) {
        switch (t.kind) {
            case Token::Atom: {
                auto [it, fresh] = setIndex.emplace(t.set, static_cast<int>(m_sets.size()));
                if (fresh)
                    m_sets.push_back(t.set);
                int s = add({NfaState::Step, it->second});
                stack.push_back({s, {s * 2}});
                break;
            }
            case Token::Concat: {
                Fragment b = std::move(stack.back());
                stack.pop_back();
                Fragment &a = stack.back();
                connect(a.exits, b.start);
                a.exits = std::move(b.exits);
                break;
            }
            case Token::Alt: {
                Fragment b = std::move(stack.back());
                stack.pop_back();
                Fragment &a = stack.back();
                a.start = add({NfaState::Fork, -1, a.start, b.start});
                // The shorter list is appended to the longer, so a long chain of alternatives does
                // not copy all its exits again at each '|'.
                if (a.exits.size() < b.exits.size())
                    a.exits.swap(b.exits);
                a.exits.insert(a.exits.end(), b.exits.begin(), b.exits.end());
                break;
            }
            case Token::Star:
            case Token::Plus: {
                Fragment &e = stack.back();
                // The fork leads back into the body by `out` and onward by `out1`, its only exit.
                // Entering at the fork, '*' can skip the body; '+' keeps the body's start and
                // passes it at least once.
                int fork = add({NfaState::Fork, -1, e.start, -1});
                connect(e.exits, fork);
                if (t.kind == Token::Star)
                    e.start = fork;
                e.exits.assign(1, fork * 2 + 1);
                break;
            }
            default:
                break;
        }
    }
    // One fragment is left, the whole expression, and its exits lead to the single Accept state.
    // m_mark needs one slot per state, so it is sized after this last one.
    connect(stack.back().exits, add({NfaState::Accept}));
    m_start = stack.back().start;
    m_mark.assign(m_nfa.size(), 0);
    return VI_SUCCESS;
}

// Collects the Step and Accept states reachable from `from` without reading a character. The marks
// keep a state from being taken twice and end the cycles of forks that "(a*)*" makes. Callers
// start a new generation first; calls within one generation, as in step(), merge into one set
// without duplicates.
void FindExpression::close(int from, std::vector<int> &into) {
    m_work.push_back(from);
    while (!m_work.empty()) {
        const int s = m_work.back();
        m_work.pop_back();
        if (m_mark[static_cast<size_t>(s)] == m_generation)
            continue;
        m_mark[static_cast<size_t>(s)] = m_generation;
        const NfaState &n = m_nfa[static_cast<size_t>(s)];
        if (n.kind == NfaState::Fork) {
            m_work.push_back(n.out1);
            m_work.push_back(n.out);
        } else {
            into.push_back(s);
        }
    }
}

void FindExpression::resetCache() {
    m_dfa.clear();
    m_next.clear();
    m_dfaIndex.clear();
    m_accepts.clear();
    m_cacheBytes = 0;
    m_startDfa = -1;
    m_deadDfa = -1;
}

// A new number makes all marks stale without touching them. When the counter wraps to 0, old marks
// could equal a coming number, so they are cleared and counting resumes at 1.
void FindExpression::nextGeneration() {
    if (++m_generation == 0) {
        std::fill(m_mark.begin(), m_mark.end(), 0);
        m_generation = 1;
    }
}

// Returns the number of the deterministic state for a set of automaton states, adding it if new.
// Sorting gives equal sets the same key.
int FindExpression::dfaState(std::vector<int> &&nfa) {
    std::sort(nfa.begin(), nfa.end());
    auto it = m_dfaIndex.find(nfa);
    if (it != m_dfaIndex.end())
        return it->second;
    DfaState d;
    for (int s : nfa)
        d.accepts = d.accepts || m_nfa[static_cast<size_t>(s)].kind == NfaState::Accept;
    const int index = static_cast<int>(m_dfa.size());
    // An estimate: a row of 256 ints, the set twice (map key and DfaState::nfa) and a fixed
    // allowance. With 4-byte ints, a set of 3 costs 1024 + 24 + 128 = 1176.
    m_cacheBytes += 256 * sizeof(int) + 2 * nfa.size() * sizeof(int) + 128;
    m_dfaIndex.emplace(nfa, index);
    // The empty set can never accept again, so matches() gives up on reaching it.
    if (nfa.empty())
        m_deadDfa = index;
    m_accepts.push_back(d.accepts);
    d.nfa = std::move(nfa);
    m_dfa.push_back(std::move(d));
    // Row n starts at n * 256; -1 marks a step not computed yet.
    m_next.resize(m_next.size() + 256, -1);
    return index;
}

int FindExpression::step(int dfa, unsigned char c) {
    const int known = m_next[static_cast<size_t>(dfa) * 256 + c];
    if (known >= 0)
        return known;
    nextGeneration();
    std::vector<int> next;
    for (int s : m_dfa[static_cast<size_t>(dfa)].nfa) {
        const NfaState &n = m_nfa[static_cast<size_t>(s)];
        if (n.kind == NfaState::Step && inSet(n.set, c))
            close(n.out, next);
    }
    // `next` holds automaton states, which outlive the cache. `dfa` is renumbered before its row
    // is written, and m_startDfa becomes -1, so the next matches() builds its start state again.
    if (m_cacheBytes > kCacheBudget) {
        // Start the cache over, keeping only the state we are in.
        std::vector<int> from = std::move(m_dfa[static_cast<size_t>(dfa)].nfa);
        resetCache();
        dfa = dfaState(std::move(from));
    }
    const int to = dfaState(std::move(next));
    m_next[static_cast<size_t>(dfa) * 256 + c] = to;
    return to;
}

bool FindExpression::matches(std::string_view name) {
    if (m_start < 0)
        return false;
    if (m_startDfa < 0) {
        nextGeneration();
        std::vector<int> start;
        close(m_start, start);
        m_startDfa = dfaState(std::move(start));
    }
    int d = m_startDfa;
    for (char ch : name) {
        const unsigned char c = lower(static_cast<unsigned char>(ch));
        const int known = m_next[static_cast<size_t>(d) * 256 + c];
        d = known >= 0 ? known : step(d, c);
        if (d == m_deadDfa)
            return false;
    }
    // The whole name has to match: "ab" rejects "abc" at the 'c' and "a" here, as the state after
    // 'a' does not accept.
    return m_accepts[static_cast<size_t>(d)] != 0;
}

}  // namespace pvisa
