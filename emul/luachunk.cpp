// Reads Lua 5.4's binary chunks as lundump.c writes them (ldump.c), keeping only what tells
// lines: each function's first and last line and its line information. Every read is checked
// against the end of the dump, so a damaged dump gives nullopt, never a read past its end.
#include "luachunk.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace emul
{
namespace
{

// The header: signature, version 5.4, format 0, the conversion check bytes, the sizes of
// Instruction, lua_Integer and lua_Number, then a test integer and a test number.
constexpr char SignatureBytes[] = "\x1bLua\x54\x00\x19\x93\r\n\x1a\n";
constexpr std::string_view Signature(SignatureBytes, sizeof SignatureBytes - 1);
constexpr std::size_t HeaderSize = Signature.size() + 3 + 8 + 8;
// Nesting deeper than Lua's own limit of nested functions (LUAI_MAXCCALLS is 200) cannot
// come from the parser.
constexpr int MaxDepth = 250;
// lineinfo's mark of an instruction whose line is in abslineinfo.
constexpr int AbsoluteLine = -0x80;

// Constant tags (lobject.h): nil, false, true, integer, float, short and long string.
enum : unsigned char {
    TagNil = 0,
    TagFalse = 1,
    TagTrue = 17,
    TagInteger = 3,
    TagFloat = 19,
    TagShortString = 4,
    TagLongString = 20
};

class DumpReader
{
public:
    explicit DumpReader(std::string_view dump) : dump_(dump) {}

    bool read(std::vector<ChunkFunction> &functions)
    {
        if (dump_.substr(0, Signature.size()) != Signature || dump_.size() < HeaderSize)
            return false;
        if (dump_[Signature.size()] != 4 || dump_[Signature.size() + 1] != 8 ||
            dump_[Signature.size() + 2] != 8)
            return false;
        at_ = HeaderSize;
        unsigned char upvalues = 0;
        return byte(upvalues) && function(functions, 0) && at_ == dump_.size();
    }

private:
    bool skip(std::size_t bytes)
    {
        if (bytes > dump_.size() - at_)
            return false;
        at_ += bytes;
        return true;
    }

    bool byte(unsigned char &value)
    {
        if (at_ >= dump_.size())
            return false;
        value = static_cast<unsigned char>(dump_[at_++]);
        return true;
    }

    // Seven bits a byte, most significant first, the last byte marked by its high bit.
    bool size(std::size_t &value, std::size_t limit)
    {
        value = 0;
        unsigned char b = 0;
        do {
            if (!byte(b) || value > (limit >> 7))
                return false;
            value = (value << 7) | (b & 0x7F);
        } while ((b & 0x80) == 0);
        return value <= limit;
    }

    bool integer(int &value)
    {
        std::size_t read = 0;
        if (!size(read, INT_MAX))
            return false;
        value = static_cast<int>(read);
        return true;
    }

    bool skipString()
    {
        std::size_t length = 0;
        return size(length, dump_.size()) && (length == 0 || skip(length - 1));
    }

    // A count of items that each take at least minimum bytes: never more than the dump holds.
    bool count(int &n, std::size_t minimum)
    {
        return integer(n) && static_cast<std::size_t>(n) <= (dump_.size() - at_) / minimum;
    }

    bool function(std::vector<ChunkFunction> &functions, int depth)
    {
        if (depth > MaxDepth)
            return false;
        ChunkFunction f;
        unsigned char isVararg = 0, ignored = 0;
        int n = 0;
        if (!skipString() || !integer(f.firstLine) || !integer(f.lastLine) || !byte(ignored) ||
            !byte(isVararg) || !byte(ignored))
            return false;
        int instructions = 0;
        if (!count(instructions, 4) || !skip(static_cast<std::size_t>(instructions) * 4))
            return false;
        if (!count(n, 1))
            return false;
        for (int i = 0; i < n; ++i) {
            unsigned char tag = 0;
            if (!byte(tag))
                return false;
            bool ok = true;
            switch (tag) {
            case TagNil:
            case TagFalse:
            case TagTrue:
                break;
            case TagInteger:
            case TagFloat:
                ok = skip(8);
                break;
            case TagShortString:
            case TagLongString:
                ok = skipString();
                break;
            default:
                return false;
            }
            if (!ok)
                return false;
        }
        if (!count(n, 3) || !skip(static_cast<std::size_t>(n) * 3)) // upvalues
            return false;
        const std::size_t index = functions.size();
        functions.push_back({});
        if (!count(n, 1))
            return false;
        for (int i = 0; i < n; ++i)
            if (!function(functions, depth + 1))
                return false;
        // Debug information: a line step per instruction, the absolute lines, the local
        // variables and the upvalues' names.
        int steps = 0;
        if (!count(steps, 1))
            return false;
        const std::string_view lineSteps = dump_.substr(at_, static_cast<std::size_t>(steps));
        at_ += lineSteps.size();
        if (!count(n, 2))
            return false;
        std::vector<std::pair<int, int>> absolute; // (pc, line)
        for (int i = 0; i < n; ++i) {
            int pc = 0, line = 0;
            if (!integer(pc) || !integer(line))
                return false;
            absolute.emplace_back(pc, line);
        }
        if (!count(n, 3))
            return false;
        for (int i = 0; i < n; ++i) {
            int ignoredPc = 0;
            if (!skipString() || !integer(ignoredPc) || !integer(ignoredPc))
                return false;
        }
        if (!count(n, 1))
            return false;
        for (int i = 0; i < n; ++i)
            if (!skipString())
                return false;
        if (!lines(f, lineSteps, absolute, isVararg != 0))
            return false;
        functions[index] = std::move(f);
        return true;
    }

    // The line of each instruction, as ldebug.c's collectvalidlines finds them: from the
    // function's first line, each instruction's step added, or its absolute line taken. A
    // vararg function's first instruction (VARARGPREP) is skipped as Lua skips it.
    static bool lines(ChunkFunction &f, std::string_view steps,
                      const std::vector<std::pair<int, int>> &absolute, bool isVararg)
    {
        long long line = f.firstLine;
        std::size_t nextAbsolute = 0;
        std::vector<int> found;
        for (std::size_t pc = 0; pc < steps.size(); ++pc) {
            const int step = static_cast<signed char>(steps[pc]);
            if (step != AbsoluteLine) {
                line += step;
            } else {
                while (nextAbsolute < absolute.size() &&
                       static_cast<std::size_t>(absolute[nextAbsolute].first) < pc)
                    ++nextAbsolute;
                if (nextAbsolute == absolute.size() ||
                    static_cast<std::size_t>(absolute[nextAbsolute].first) != pc)
                    return false;
                line = absolute[nextAbsolute].second;
            }
            if (line < 0 || line > INT_MAX)
                return false;
            if (pc == 0 && isVararg)
                continue;
            found.push_back(static_cast<int>(line));
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        f.lines = std::move(found);
        return true;
    }

    std::string_view dump_;
    std::size_t at_ = 0;
};

int appendToDump(lua_State *, const void *bytes, std::size_t size, void *dump)
{
    static_cast<std::string *>(dump)->append(static_cast<const char *>(bytes), size);
    return 0;
}

} // namespace

std::optional<std::vector<ChunkFunction>> readChunkDump(std::string_view dump)
{
    std::vector<ChunkFunction> functions;
    if (!DumpReader(dump).read(functions))
        return std::nullopt;
    return functions;
}

std::optional<std::vector<ChunkFunction>> chunkFunctions(lua_State *L)
{
    if (lua_type(L, -1) != LUA_TFUNCTION || lua_iscfunction(L, -1))
        return std::nullopt;
    std::string dump;
    if (lua_dump(L, &appendToDump, &dump, 0) != 0)
        return std::nullopt;
    return readChunkDump(dump);
}

} // namespace emul
