// The matching algorithm is Lua 5.4's (lstrlib.c, MIT licence), unchanged in what it
// matches; the steps it takes are counted and charged in batches.
#include "luapattern.h"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace emul
{
namespace
{

// Counts nested calls to match, not pattern length. The depth starts at 200 and each call takes
// one, so 200 may be open at once and the 201st raises "pattern too complex" before the C stack
// grows further.
constexpr int MaxCalls = 200; // recursion depth of one match, as in Lua
constexpr int MaxCaptures = 32;
constexpr char Escape = '%';
constexpr const char *Specials = "^$*+?.([%-";
// Both markers are stored in a capture's len, so they have to stay negative to be told apart from
// real lengths, which start at 0.
constexpr std::ptrdiff_t CapUnfinished = -1;
constexpr std::ptrdiff_t CapPosition = -2;

unsigned char uchar(char c)
{
    return static_cast<unsigned char>(c);
}

// The state shared by the mutually recursive functions below. Positions passed around point into
// [srcInit, srcEnd], and a null position means "no match here". Only capture entries below level
// are meaningful. prepareState does not set level, so every attempt at a new start position must
// set it to 0 before calling match.
struct MatchState : BatchedCharge<4096> {
    const char *srcInit;
    const char *srcEnd;
    const char *patternEnd;
    int matchDepth;
    int level;
    struct {
        const char *init;
        std::ptrdiff_t len;
    } capture[MaxCaptures];
};

const char *match(MatchState *ms, const char *s, const char *p);

// Takes the digit as a character code and returns a zero-based index: '1' becomes 0, while '0'
// becomes -1 and is rejected. A capture still open is rejected too, as it has no length to compare
// yet. luaL_error does not return; the return statement only satisfies the compiler.
int checkCapture(MatchState *ms, int l)
{
    l -= '1';
    if (l < 0 || l >= ms->level || ms->capture[l].len == CapUnfinished)
        return luaL_error(ms->L, "invalid capture index %%%d", l + 1);
    return l;
}

// Searches downwards so that ')' closes the innermost open capture. In "((a)b)" the first ')'
// finds index 1, and the second finds index 0 because 1 then has a length.
int captureToClose(MatchState *ms)
{
    int level = ms->level;
    for (level--; level >= 0; level--)
        if (ms->capture[level].len == CapUnfinished)
            return level;
    return luaL_error(ms->L, "invalid pattern capture");
}

// Returns the position just past one single-character item, which is where a repetition suffix
// would stand. It checks only the form of the item and consumes no subject text.
const char *classEnd(MatchState *ms, const char *p)
{
    switch (*p++) {
    case Escape:
        if (p == ms->patternEnd)
            luaL_error(ms->L, "malformed pattern (ends with '%%')");
        return p + 1;
    case '[':
        if (*p == '^')
            p++;
        // The body runs before the test for ']', so a ']' directly after '[' or '[^' is a member
        // of the set and not its end: "[]a]" is one set holding ']' and 'a'. An escaped character
        // is skipped whole, so "%]" does not end the set either.
        do {
            if (p == ms->patternEnd)
                luaL_error(ms->L, "malformed pattern (missing ']')");
            if (*(p++) == Escape && p < ms->patternEnd)
                p++;
        } while (*p != ']');
        return p + 1;
    default:
        return p;
    }
}

// The lower-case letter selects the class and an upper-case one inverts the result: 'D' with c =
// '7' gives isdigit true, then false. Anything that is not a class letter, such as the '.' of
// "%.", is compared literally and returns before the inversion.
bool matchClass(int c, int cl)
{
    bool res;
    switch (std::tolower(cl)) {
    case 'a':
        res = std::isalpha(c);
        break;
    case 'c':
        res = std::iscntrl(c);
        break;
    case 'd':
        res = std::isdigit(c);
        break;
    case 'g':
        res = std::isgraph(c);
        break;
    case 'l':
        res = std::islower(c);
        break;
    case 'p':
        res = std::ispunct(c);
        break;
    case 's':
        res = std::isspace(c);
        break;
    case 'u':
        res = std::isupper(c);
        break;
    case 'w':
        res = std::isalnum(c);
        break;
    case 'x':
        res = std::isxdigit(c);
        break;
    case 'z': // deprecated, but Lua 5.4 still has it
        res = (c == 0);
        break;
    default:
        return cl == c;
    }
    if (std::isupper(cl))
        res = !res;
    return res;
}

// p stands on '[' and ec on the closing ']', which is why callers pass the end from classEnd minus
// 1. sig is the answer for a member of the set, so '^' only flips it.
bool matchBracketClass(int c, const char *p, const char *ec)
{
    bool sig = true;
    if (*(p + 1) == '^') {
        sig = false;
        p++;
    }
    while (++p < ec) {
        if (*p == Escape) {
            p++;
            if (matchClass(c, uchar(*p)))
                return sig;
        } else if (*(p + 1) == '-' && (p + 2 < ec)) {
            // A range needs a character after the '-' that is still inside the set. In "[a-]" p +
            // 2 equals ec, so 'a' and '-' are taken as two ordinary members.
            p += 2;
            if (uchar(*(p - 2)) <= c && c <= uchar(*p))
                return sig;
        } else if (uchar(*p) == c) {
            return sig;
        }
    }
    return !sig;
}

bool singleMatch(MatchState *ms, const char *s, const char *p, const char *ep)
{
    // Nothing matches at the end of the subject, not even '.'; this is also what stops the
    // counting loop in maxExpand.
    if (s >= ms->srcEnd)
        return false;
    const int c = uchar(*s);
    switch (*p) {
    case '.':
        return true;
    case Escape:
        return matchClass(c, uchar(*(p + 1)));
    case '[':
        return matchBracketClass(c, p, ep - 1);
    default:
        return uchar(*p) == c;
    }
}

// p stands on the two delimiters after "%b". For "%b()" on "(a(b)c)" cont goes 1, 2, 1, 0 and the
// result is the position after the last ')'. Running out of subject with cont above 0 is no match.
const char *matchBalance(MatchState *ms, const char *s, const char *p)
{
    if (p >= ms->patternEnd - 1)
        luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms->srcEnd || *s != *p)
        return nullptr;
    const int b = *p;
    const int e = *(p + 1);
    int cont = 1;
    while (++s < ms->srcEnd) {
        ms->step();
        // The closing delimiter is tested first, so with equal delimiters, as in "%b||", the next
        // one closes the pair instead of nesting.
        if (*s == e) {
            if (--cont == 0)
                return s + 1;
        } else if (*s == b) {
            cont++;
        }
    }
    return nullptr;
}

const char *maxExpand(MatchState *ms, const char *s, const char *p, const char *ep)
{
    std::ptrdiff_t i = 0;
    // Takes as many repetitions as possible first. This loop does not pass through match, so it
    // has to count its own steps.
    while (singleMatch(ms, s + i, p, ep)) {
        ms->step();
        i++;
    }
    // Gives back one repetition at a time until the rest of the pattern fits. For "a*a" on "aaa",
    // i = 3 leaves nothing for the last 'a', then i = 2 succeeds. i = 0 is tried as well; for '+'
    // the caller has already consumed the one required character.
    while (i >= 0) {
        if (const char *res = match(ms, s + i, ep + 1))
            return res;
        i--;
    }
    return nullptr;
}

const char *minExpand(MatchState *ms, const char *s, const char *p, const char *ep)
{
    // The reverse order of maxExpand: the rest of the pattern is tried first, and one more
    // character is taken only when that fails, so the shortest repetition wins.
    for (;;) {
        if (const char *res = match(ms, s, ep + 1))
            return res;
        if (!singleMatch(ms, s, p, ep))
            return nullptr;
        s++;
    }
}

const char *startCapture(MatchState *ms, const char *s, const char *p, std::ptrdiff_t what)
{
    const int level = ms->level;
    if (level >= MaxCaptures)
        luaL_error(ms->L, "too many captures");
    ms->capture[level].init = s;
    ms->capture[level].len = what;
    ms->level = level + 1;
    const char *res = match(ms, s, p);
    // A failed attempt must release its slot, since the caller may backtrack and open the same
    // capture again from another position.
    if (res == nullptr)
        ms->level--;
    return res;
}

const char *endCapture(MatchState *ms, const char *s, const char *p)
{
    const int l = captureToClose(ms);
    ms->capture[l].len = s - ms->capture[l].init;
    const char *res = match(ms, s, p);
    // Reopens the capture for backtracking. With "(a*)ab" on "aab" the capture first closes with
    // length 2 and the rest fails; it must be open again so that the next try can close it with
    // length 1.
    if (res == nullptr)
        ms->capture[l].len = CapUnfinished;
    return res;
}

const char *matchCapture(MatchState *ms, const char *s, int l)
{
    l = checkCapture(ms, l);
    const auto len = static_cast<std::size_t>(ms->capture[l].len);
    // The comparison is charged by size, one step plus one for each full 64 bytes, so a 640-byte
    // capture costs 11 steps. Otherwise long back-references would cost as little as a single
    // character.
    ms->step(1 + static_cast<long long>(len / 64));
    if (static_cast<std::size_t>(ms->srcEnd - s) >= len &&
        std::memcmp(ms->capture[l].init, s, len) == 0)
        return s + len;
    return nullptr;
}

// Returns the end of the match of pattern p at s, or null. Simple items loop through init and use
// no depth; only captures and repetitions recurse. Each normal path leaves through the bottom,
// where the depth taken here is given back, so an early return would leak a level.
const char *match(MatchState *ms, const char *s, const char *p)
{
    if (ms->matchDepth-- == 0)
        luaL_error(ms->L, "pattern too complex");
init:
    ms->step();
    if (p != ms->patternEnd) {
        // Reads of p + 1 or *ep may land on patternEnd. They rely on the zero byte that Lua keeps
        // after every string.
        switch (*p) {
        case '(':
            if (*(p + 1) == ')')
                s = startCapture(ms, s, p + 2, CapPosition);
            else
                s = startCapture(ms, s, p + 1, CapUnfinished);
            break;
        case ')':
            s = endCapture(ms, s, p + 1);
            break;
        case '$':
            // '$' is an anchor only as the last character of the pattern; elsewhere it is an
            // ordinary character.
            if ((p + 1) != ms->patternEnd)
                goto dflt;
            s = (s == ms->srcEnd) ? s : nullptr;
            break;
        case Escape:
            switch (*(p + 1)) {
            case 'b':
                s = matchBalance(ms, s, p + 2);
                if (s != nullptr) {
                    // Skips the four characters of "%bxy" and goes on from the end of the balanced
                    // text.
                    p += 4;
                    goto init;
                }
                break;
            case 'f': {
                p += 2;
                if (*p != '[')
                    luaL_error(ms->L, "missing '[' after '%%f' in pattern");
                const char *ep = classEnd(ms, p);
                // The frontier matches between two characters and consumes nothing. The start of
                // the subject counts as preceded by '\0', and at the end *s is the terminating
                // zero, so "%f[%w]" can match at the first letter of a word that opens the
                // subject.
                const char previous = (s == ms->srcInit) ? '\0' : *(s - 1);
                if (!matchBracketClass(uchar(previous), p, ep - 1) &&
                    matchBracketClass(uchar(*s), p, ep - 1)) {
                    p = ep;
                    goto init;
                }
                s = nullptr;
                break;
            }
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                s = matchCapture(ms, s, uchar(*(p + 1)));
                if (s != nullptr) {
                    p += 2;
                    goto init;
                }
                break;
            default:
                goto dflt;
            }
            break;
        default:
        dflt : {
            const char *ep = classEnd(ms, p);
            if (!singleMatch(ms, s, p, ep)) {
                // The item did not match here, but these three suffixes accept zero repetitions,
                // so matching goes on after the suffix. '+' is absent because it needs at least
                // one.
                if (*ep == '*' || *ep == '?' || *ep == '-') {
                    p = ep + 1;
                    goto init;
                }
                s = nullptr;
            } else {
                switch (*ep) {
                case '?': {
                    // Prefers taking the optional character and goes on without it only if the
                    // rest then fails.
                    const char *res = match(ms, s + 1, ep + 1);
                    if (res != nullptr) {
                        s = res;
                    } else {
                        p = ep + 1;
                        goto init;
                    }
                    break;
                }
                case '+':
                    s = maxExpand(ms, s + 1, p, ep);
                    break;
                case '*':
                    s = maxExpand(ms, s, p, ep);
                    break;
                case '-':
                    s = minExpand(ms, s, p, ep);
                    break;
                default:
                    s++;
                    p = ep;
                    goto init;
                }
            }
            break;
        }
        }
    }
    ms->matchDepth++;
    return s;
}

// Either sets *cap and returns a length, or, for a position capture, pushes the 1-based position
// on the Lua stack and returns CapPosition cast to size_t. Callers must test for that value before
// using the result as a length.
std::size_t getOneCapture(MatchState *ms, int i, const char *s, const char *e, const char **cap)
{
    // With no captures in the pattern, index 0 stands for the whole match from s to e. This is why
    // "%1" works in a replacement for a pattern without parentheses.
    if (i >= ms->level) {
        if (i != 0)
            luaL_error(ms->L, "invalid capture index %%%d", i + 1);
        *cap = s;
        return static_cast<std::size_t>(e - s);
    }
    const std::ptrdiff_t capl = ms->capture[i].len;
    *cap = ms->capture[i].init;
    if (capl == CapUnfinished)
        luaL_error(ms->L, "unfinished capture");
    else if (capl == CapPosition)
        lua_pushinteger(ms->L, (ms->capture[i].init - ms->srcInit) + 1);
    return static_cast<std::size_t>(capl);
}

void pushOneCapture(MatchState *ms, int i, const char *s, const char *e)
{
    const char *cap;
    const std::size_t l = getOneCapture(ms, i, s, e, &cap);
    if (l != static_cast<std::size_t>(CapPosition))
        lua_pushlstring(ms->L, cap, l);
}

// Returns how many values it pushed. A null s, as passed by find, means that the whole match is
// not wanted when there are no captures, so nothing is pushed then.
int pushCaptures(MatchState *ms, const char *s, const char *e)
{
    const int levels = (ms->level == 0 && s) ? 1 : ms->level;
    luaL_checkstack(ms->L, levels, "too many captures");
    for (int i = 0; i < levels; i++)
        pushOneCapture(ms, i, s, e);
    return levels;
}

bool noSpecials(const char *p, std::size_t l)
{
    std::size_t upto = 0;
    // strpbrk stops at a zero byte, so the pattern is scanned piece by piece. For "a\0b" (l = 3)
    // upto goes 0, 2, 4, and the special characters after an embedded zero are still seen.
    do {
        if (std::strpbrk(p + upto, Specials) != nullptr)
            return false;
        upto += std::strlen(p + upto) + 1;
    } while (upto <= l);
    return true;
}

void prepareState(MatchState *ms, lua_State *L, const char *s, std::size_t ls, const char *p,
                  std::size_t lp)
{
    ms->L = L;
    ms->charge = reinterpret_cast<ChargeFunction>(lua_touserdata(L, lua_upvalueindex(1)));
    ms->steps = 0;
    ms->matchDepth = MaxCalls;
    ms->srcInit = s;
    ms->srcEnd = s + ls;
    ms->patternEnd = p + lp;
}

// Turns a Lua position into a 1-based one: with length 5, -3 gives 3, while 0 and -9 give 1. A
// positive value may lie beyond the end, so callers have to check the upper bound.
std::size_t relativePosition(lua_Integer pos, std::size_t len)
{
    if (pos > 0)
        return static_cast<std::size_t>(pos);
    if (pos == 0)
        return 1;
    if (pos < -static_cast<lua_Integer>(len))
        return 1;
    return len + static_cast<std::size_t>(pos) + 1;
}

const char *memFind(MatchState *ms, const char *s1, std::size_t l1, const char *s2, std::size_t l2)
{
    if (l2 == 0)
        return s1;
    if (l2 > l1)
        return nullptr;
    l2--;
    // From here l1 is the number of possible start positions and l2 the length after the first
    // byte. For "abd" in "abcabd" that is 4 and 2: the 'a' at offset 0 fails on the rest, and the
    // one at offset 3 matches.
    l1 = l1 - l2;
    const char *init;
    while (l1 > 0 && (init = static_cast<const char *>(std::memchr(s1, *s2, l1))) != nullptr) {
        ms->step(1 + static_cast<long long>(l2 / 64));
        init++;
        if (std::memcmp(init, s2 + 1, l2) == 0)
            return init - 1;
        l1 -= static_cast<std::size_t>(init - s1);
        s1 = init;
    }
    return nullptr;
}

int findAux(lua_State *L, bool find)
{
    std::size_t ls, lp;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    const std::size_t init = relativePosition(luaL_optinteger(L, 3, 1), ls) - 1;
    // A start just after the last character (init equal to ls) is allowed, since an empty pattern
    // or "$" can match there.
    if (init > ls) {
        luaL_pushfail(L);
        return 1;
    }
    MatchState ms;
    prepareState(&ms, L, s, ls, p, lp);
    // Plain search is used on request or when the pattern has no special characters; the result is
    // the same and no recursion is needed.
    if (find && (lua_toboolean(L, 4) || noSpecials(p, lp))) {
        const char *s2 = memFind(&ms, s + init, ls - init, p, lp);
        ms.settle();
        if (s2) {
            lua_pushinteger(L, (s2 - s) + 1);
            lua_pushinteger(L,
                            static_cast<lua_Integer>((s2 - s) + static_cast<std::ptrdiff_t>(lp)));
            return 2;
        }
    } else {
        const char *s1 = s + init;
        const bool anchor = (*p == '^');
        if (anchor) {
            p++;
            lp--;
        }
        prepareState(&ms, L, s, ls, p, lp);
        // The end of the subject is tried as a start too: "abc" gives offsets 0 to 3. An anchored
        // pattern gets only the first try.
        do {
            ms.level = 0;
            if (const char *res = match(&ms, s1, p)) {
                ms.settle();
                if (find) {
                    lua_pushinteger(L, (s1 - s) + 1);
                    // The end offset is exclusive and zero-based, which equals the inclusive
                    // 1-based end that Lua expects, so no 1 is added.
                    lua_pushinteger(L, res - s);
                    return pushCaptures(&ms, nullptr, nullptr) + 2;
                }
                return pushCaptures(&ms, s1, res);
            }
        } while (s1++ < ms.srcEnd && !anchor);
        ms.settle();
    }
    luaL_pushfail(L);
    return 1;
}

int find(lua_State *L)
{
    return findAux(L, true);
}

int matchFunction(lua_State *L)
{
    return findAux(L, false);
}

// Lives in a Lua userdata between iterator calls. Its pointers go into the subject and pattern
// strings, which must therefore stay referenced for as long as the iterator does.
struct GMatchState {
    const char *src;
    const char *p;
    const char *lastMatch;
    MatchState ms;
};

int gmatchAux(lua_State *L)
{
    auto *gm = static_cast<GMatchState *>(lua_touserdata(L, lua_upvalueindex(3)));
    // The iterator may be called from another coroutine than the one that created it, so errors
    // and results must go to the current state.
    gm->ms.L = L;
    for (const char *src = gm->src; src <= gm->ms.srcEnd; src++) {
        // The state outlives each call: an error escaping the last one (a pattern too
        // complex, a spent budget) left its depth counter wherever the error struck.
        gm->ms.level = 0;
        gm->ms.matchDepth = MaxCalls;
        const char *e = match(&gm->ms, src, gm->p);
        // An empty match at the end of the previous one is skipped. With "%a*" on "abc" the first
        // match ends at offset 3; the empty one found there next is refused and the iteration
        // ends.
        if (e != nullptr && e != gm->lastMatch) {
            gm->ms.settle();
            gm->src = gm->lastMatch = e;
            return pushCaptures(&gm->ms, src, e);
        }
    }
    gm->ms.settle();
    return 0;
}

int gmatch(lua_State *L)
{
    std::size_t ls, lp;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    std::size_t init = relativePosition(luaL_optinteger(L, 3, 1), ls) - 1;
    lua_settop(L, 2); // the strings stay alive as upvalues
    auto *gm = static_cast<GMatchState *>(lua_newuserdatauv(L, sizeof(GMatchState), 0));
    // Puts the start beyond srcEnd, so the iterator's loop ends at once without a match.
    if (init > ls)
        init = ls + 1;
    prepareState(&gm->ms, L, s, ls, p, lp);
    gm->src = s + init;
    // No anchor is stripped here, so a leading '^' reaches match as an ordinary character.
    gm->p = p;
    gm->lastMatch = nullptr;
    // The iterator's upvalues: subject, pattern and the state, which holds the charge.
    lua_pushcclosure(L, gmatchAux, 3);
    return 1;
}

// Copies the replacement text piecewise, expanding "%0" to the whole match, "%1" to "%9" to
// captures and "%%" to a percent sign. A '%' at the very end meets the terminating zero and raises
// the error below.
void addString(MatchState *ms, luaL_Buffer *b, const char *s, const char *e)
{
    std::size_t l;
    lua_State *L = ms->L;
    const char *news = lua_tolstring(L, 3, &l);
    const char *p;
    while ((p = static_cast<const char *>(std::memchr(news, Escape, l))) != nullptr) {
        luaL_addlstring(b, news, static_cast<std::size_t>(p - news));
        p++;
        if (*p == Escape) {
            luaL_addchar(b, *p);
        } else if (*p == '0') {
            luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        } else if (std::isdigit(uchar(*p))) {
            const char *cap;
            const std::size_t resl = getOneCapture(ms, *p - '1', s, e, &cap);
            // getOneCapture left the position on the stack; luaL_addvalue appends it and pops it.
            if (resl == static_cast<std::size_t>(CapPosition))
                luaL_addvalue(b);
            else
                luaL_addlstring(b, cap, resl);
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", Escape);
        }
        l -= static_cast<std::size_t>(p + 1 - news);
        news = p + 1;
    }
    luaL_addlstring(b, news, l);
}

// Appends the replacement for one match and returns whether it replaced anything. A false or nil
// result from the function or table keeps the matched text.
bool addValue(MatchState *ms, luaL_Buffer *b, const char *s, const char *e, int tr)
{
    lua_State *L = ms->L;
    switch (tr) {
    case LUA_TFUNCTION: {
        lua_pushvalue(L, 3);
        const int n = pushCaptures(ms, s, e);
        lua_call(L, n, 1);
        break;
    }
    case LUA_TTABLE:
        pushOneCapture(ms, 0, s, e);
        lua_gettable(L, 3);
        break;
    default:
        addString(ms, b, s, e);
        return true;
    }
    if (!lua_toboolean(L, -1)) {
        // The value must be popped before appending: the buffer may keep its storage on the stack
        // and expects the top to be where it left it.
        lua_pop(L, 1);
        luaL_addlstring(b, s, static_cast<std::size_t>(e - s));
        return false;
    }
    if (!lua_isstring(L, -1))
        return luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    luaL_addvalue(b);
    return true;
}

int gsub(lua_State *L)
{
    std::size_t srcl, lp;
    const char *src = luaL_checklstring(L, 1, &srcl);
    const char *p = luaL_checklstring(L, 2, &lp);
    const char *lastMatch = nullptr;
    const int tr = lua_type(L, 3);
    // The default limit is the largest possible number of matches: an empty pattern matches "abc"
    // four times, before each character and at the end.
    const lua_Integer maxS = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
    const bool anchor = (*p == '^');
    lua_Integer n = 0;
    bool changed = false;
    luaL_argexpected(
        L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
        "string/function/table");
    MatchState ms;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    if (anchor) {
        p++;
        lp--;
    }
    prepareState(&ms, L, src, srcl, p, lp);
    while (n < maxS) {
        ms.level = 0;
        const char *e = match(&ms, src, p);
        // Refusing an empty match at the end of the last one lets the next branch copy a character
        // and advance; otherwise an empty pattern would match forever at the same place.
        if (e != nullptr && e != lastMatch) {
            n++;
            ms.settle(); // a function replacement runs Lua code with its own count
            changed = addValue(&ms, &b, src, e, tr) || changed;
            src = lastMatch = e;
        } else if (src < ms.srcEnd) {
            luaL_addchar(&b, *src++);
        } else {
            break;
        }
        if (anchor)
            break;
    }
    ms.settle();
    // If nothing was replaced, the original string is returned and the buffer is dropped. n still
    // counts the matches, including those whose replacement was false or nil.
    if (!changed) {
        lua_pushvalue(L, 1);
    } else {
        luaL_addlstring(&b, src, static_cast<std::size_t>(ms.srcEnd - src));
        luaL_pushresult(&b);
    }
    lua_pushinteger(L, n);
    return 2;
}

} // namespace

// Expects the table that receives the functions on top of the stack. The charge function becomes
// upvalue 1 of each one, where prepareState reads it, so prepareState may only be called from
// these functions.
void openPatternFunctions(lua_State *L, ChargeFunction charge)
{
    const luaL_Reg functions[] = {{"find", find},
                                  {"match", matchFunction},
                                  {"gmatch", gmatch},
                                  {"gsub", gsub},
                                  {nullptr, nullptr}};
    lua_pushlightuserdata(L, reinterpret_cast<void *>(charge));
    luaL_setfuncs(L, functions, 1);
}

} // namespace emul
