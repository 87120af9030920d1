// The VISA search-expression dialect used by viFindRsrc.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "visa.h"

namespace pvisa {

// A compiled search expression: '?' one character, '*' and '+' repeat what
// precedes them, '[..]' and '[^..]' character sets, '|' alternatives and
// '(..)' groups; every other character stands for itself. Matching covers the
// whole name and ignores letter case, as VISA does.
//
// The expression becomes an automaton (no backtracking): a name is matched
// in time bounded by its length times the expression's length, with bounded
// stack for any name and any expression. States met while matching are
// cached, so a list of similar names costs little more than one table
// lookup per character.
class FindExpression {
public:
    // VI_SUCCESS or VI_ERROR_INV_EXPR (empty, unbalanced, a repeat with
    // nothing before it, an empty alternative or group, a reversed range, or
    // an attribute clause, which we do not evaluate).
    ViStatus compile(std::string_view expr);
    bool matches(std::string_view name);

private:
    using CharSet = std::array<std::uint64_t, 4>;
    // One automaton state: a character step (a set index, then `out`), a
    // fork (`out` and `out1`, no character) or the end of a match.
    struct NfaState {
        enum Kind : std::uint8_t { Step, Fork, Accept } kind;
        int set = -1;
        int out = -1;
        int out1 = -1;
    };
    struct DfaState {
        std::vector<int> nfa;  // step and accept states, sorted
        bool accepts = false;
    };
    struct SetHash {
        size_t operator()(const std::vector<int> &v) const noexcept;
    };

    bool inSet(int set, unsigned char c) const;
    // The step and accept states reachable from `from` without a character.
    void close(int from, std::vector<int> &into);
    int dfaState(std::vector<int> &&nfa);
    int step(int dfa, unsigned char c);
    void resetCache();
    void nextGeneration();

    std::vector<NfaState> m_nfa;
    std::vector<CharSet> m_sets;
    int m_start = -1;
    // Lazily built deterministic states; 256 transitions each (-1: not yet).
    std::vector<DfaState> m_dfa;
    std::vector<int> m_next;
    std::vector<char> m_accepts;  // per deterministic state
    int m_startDfa = -1;
    int m_deadDfa = -1;  // no state left: no match possible
    std::unordered_map<std::vector<int>, int, SetHash> m_dfaIndex;
    size_t m_cacheBytes = 0;
    std::vector<unsigned> m_mark;
    unsigned m_generation = 0;
    std::vector<int> m_work;
};

}  // namespace pvisa
