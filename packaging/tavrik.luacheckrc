-- luacheck's standard for Tavrik terminal applications (docs/lua-api.md, docs/editors.md):
-- the globals the terminal's sandbox gives an application, and nothing that it removes (io,
-- debug, package, require, dofile, loadfile, warn, string.dump, os but for time, date and
-- clock). The tests (schema.luacheck) hold it to the sandbox's own names.
--
--   luacheck --config /usr/share/tavrik-terminal-emulator/tavrik.luacheckrc app.lua
--
-- or, in a project's own .luacheckrc, as the standard "tavrik":
--
--   stds.tavrik = dofile("/usr/share/tavrik-terminal-emulator/tavrik.luacheckrc")
--   std = "tavrik"

local function names(...)
  local fields = {}
  for _, name in ipairs({...}) do
    fields[name] = {}
  end
  return fields
end

local tavrik = {
  -- The events an application may define.
  globals = {
    "on_start", "on_key", "on_receive", "on_input", "on_clock",
    _G = {other_fields = true, read_only = false},
  },
  read_globals = {
    "_VERSION", "assert", "collectgarbage", "error", "getmetatable", "ipairs", "load", "next",
    "pairs", "pcall", "print", "rawequal", "rawget", "rawlen", "rawset", "select",
    "setmetatable", "tonumber", "tostring", "type", "xpcall",
    terminal = {
      fields = {
        display = {fields = names("clear", "cursor", "line", "show_cursor", "write")},
        raw = {fields = names("line", "send", "write")},
        after = {}, cancel = {}, every = {}, inputs = {}, now = {}, number = {}, online = {},
        output = {}, relay = {}, send = {},
      },
    },
    coroutine = {
      fields = names("close", "create", "isyieldable", "resume", "running", "status", "wrap",
                     "yield"),
    },
    math = {
      fields = names("abs", "acos", "asin", "atan", "atan2", "ceil", "cos", "cosh", "deg", "exp",
                     "floor", "fmod", "frexp", "huge", "ldexp", "log", "log10", "max",
                     "maxinteger", "min", "mininteger", "modf", "pi", "pow", "rad", "random",
                     "randomseed", "sin", "sinh", "sqrt", "tan", "tanh", "tointeger", "type",
                     "ult"),
    },
    os = {fields = names("clock", "date", "time")},
    string = {
      fields = names("byte", "char", "find", "format", "gmatch", "gsub", "len", "lower", "match",
                     "pack", "packsize", "rep", "reverse", "sub", "unpack", "upper"),
    },
    table = {fields = names("concat", "insert", "move", "pack", "remove", "sort", "unpack")},
    utf8 = {fields = names("char", "charpattern", "codepoint", "codes", "len", "offset")},
  },
}

-- Read as luacheck's configuration (--config), it is one; read by dofile, the standard.
if stds then
  stds.tavrik = tavrik
  std = "tavrik"
else
  return tavrik
end
