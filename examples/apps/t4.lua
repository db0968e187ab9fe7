-- The terminal's built-in application, rewritten in Lua: the start screen, the clock line,
-- the operator's input line with its history, the function keys, the host commands on Com1,
-- the service commands on the internal port and device text from Com2. It behaves as the
-- built-in application does (see docs/terminal.md) and passes the
-- library's behaviour tests.

local VERSION = "1.0"
local PRODUCT = "Tavrik T4 Terminal"
local INPUT_LENGTH = 19 -- one less than the line, so the cursor stays on the display
local HISTORY_LENGTH = 16
local LONGEST_PULSE = 60000
local RECEIVE_BUFFER = 4096

local BACKSPACE, ENTER, ESCAPE = 8, 13, 27
local F1, F4, F8, F9 = 200, 203, 222, 220
local UP, DOWN, LEFT, RIGHT = 210, 211, 212, 213

local OK = "OK"
local BAD = "ERR bad argument"
local RANGE = "ERR out of range"
local UNKNOWN = "ERR unknown command"

local display = terminal.display
-- The built-in application passes bytes through as they come (host text, device text, typed
-- codes), so it works in the terminal's own code page 1250 rather than in UTF-8.
local raw = terminal.raw

local ready = false
local message = "" -- device text from Com2, shown on line 2
local input, caret = "", 0
local history, position = {}, 0 -- position is #history when not stepping through it
local pulses = {} -- relay number -> timer ending its pulse

local function trace(line)
  terminal.raw.send("int", line)
end

local function on_off(on)
  return on and "ON" or "OFF"
end

-- Blanks the line, then writes the text from its first column.
local function show_row(row, text)
  raw.write(row, 0, text .. string.rep(" ", 20))
end

local function show_clock()
  show_row(1, os.date("%Y-%m-%d  %H:%M:%S"))
end

local function show_input()
  show_row(3, input)
  display.cursor(3, caret)
end

local function show_own_screen()
  show_row(0, PRODUCT)
  show_clock()
  show_row(2, message)
  show_input()
  display.show_cursor(true)
end

local function set_output(n, on)
  if terminal.output(n, on) then
    trace("OUT " .. n .. " " .. on_off(on))
  end
end

local function set_relay(n, on)
  if pulses[n] then
    terminal.cancel(pulses[n])
    pulses[n] = nil
  end
  if terminal.relay(n, on) then
    trace("RELAY " .. n .. " " .. on_off(on))
  end
end

local function pulse_relay(n, ms)
  set_relay(n, true)
  pulses[n] = terminal.after(ms, function()
    pulses[n] = nil
    set_relay(n, false)
  end)
end

local function go_ready()
  ready = true
  show_own_screen()
  if terminal.online(true) then
    trace("ONLINE ON")
  end
end

-- Keys ---------------------------------------------------------------------------------

local function is_key_code(code)
  return code == BACKSPACE or code == ENTER or code == ESCAPE or code == UP or code == DOWN
    or code == LEFT or code == RIGHT or code == F9 or code == F8
    or (code >= F1 and code <= F4)
end

-- Code page 1250 prints everything from 32 up except DEL.
local function is_character(code)
  return code >= 32 and code ~= 127 and not is_key_code(code)
end

local function recall(step)
  if step < 0 then
    if position == 0 then
      return
    end
    position = position - 1
  else
    if position >= #history then
      return
    end
    position = position + 1
  end
  input = history[position + 1] or ""
  caret = #input
end

-- Returns whether the key belongs to the input line.
local function edit_input(code)
  if code == BACKSPACE then
    if caret > 0 then
      input = input:sub(1, caret - 1) .. input:sub(caret + 1)
      caret = caret - 1
    end
  elseif code == ENTER or code == ESCAPE then
    if code == ENTER and input ~= "" then
      terminal.raw.send("com1", input)
      if history[#history] ~= input then
        history[#history + 1] = input
      end
      if #history > HISTORY_LENGTH then
        table.remove(history, 1)
      end
    end
    input, caret, position = "", 0, #history
  elseif code == LEFT then
    if caret > 0 then
      caret = caret - 1
    end
  elseif code == RIGHT then
    if caret < #input then
      caret = caret + 1
    end
  elseif code == UP then
    recall(-1)
  elseif code == DOWN then
    recall(1)
  elseif is_character(code) then
    if #input < INPUT_LENGTH then
      input = input:sub(1, caret) .. string.char(code) .. input:sub(caret + 1)
      caret = caret + 1
    end
  else
    return false
  end
  return true
end

-- Host commands --------------------------------------------------------------------------

-- Walks through a command's blank-separated words; the last argument of TEXT and SEND is
-- the rest of the command after the one blank that ends the word before it.
local function words(text)
  local pos = 1
  local w = {}
  function w.next()
    local first = text:find("[^ \t]", pos) or #text + 1
    local after = text:find("[ \t]", first) or #text + 1
    pos = after
    return text:sub(first, after - 1)
  end
  function w.remainder()
    return text:sub(pos + 1)
  end
  function w.at_end()
    return text:find("[^ \t]", pos) == nil
  end
  return w
end

-- A decimal number with an optional sign; huge values saturate, so they come out as out of
-- range rather than wrapping into it.
local function number(word)
  local sign, digits = word:match("^([+-]?)(%d+)$")
  if not digits then
    return nil
  end
  local value = 0
  for i = 1, #digits do
    value = math.min(1000000000000, value * 10 + digits:byte(i) - 48)
  end
  return sign == "-" and -value or value
end

local function switch_word(word)
  word = word:upper()
  if word == "ON" then
    return true
  elseif word == "OFF" then
    return false
  end
  return nil
end

local function in_range(value, low, high)
  return value >= low and value <= high
end

local commands = {}

function commands.CLS(w)
  if not w.at_end() then
    return BAD
  end
  message = ""
  show_own_screen()
  return OK
end

function commands.TEXT(w)
  local row, column = number(w.next()), number(w.next())
  local text = w.remainder()
  if not row or not column or text == "" then
    return BAD
  end
  if not in_range(row, 0, 3) or not in_range(column, 0, 19) then
    return RANGE
  end
  raw.write(row, column, text)
  return OK
end

function commands.CURSOR(w)
  local first = w.next()
  local on = switch_word(first)
  if on ~= nil then
    if not w.at_end() then
      return BAD
    end
    display.show_cursor(on)
    return OK
  end
  local row, column = number(first), number(w.next())
  if not row or not column or not w.at_end() then
    return BAD
  end
  if not in_range(row, 0, 3) or not in_range(column, 0, 19) then
    return RANGE
  end
  display.cursor(row, column)
  return OK
end

function commands.OUT(w)
  local n, on = number(w.next()), switch_word(w.next())
  if not n or on == nil or not w.at_end() then
    return BAD
  end
  if not in_range(n, 1, 4) then
    return RANGE
  end
  set_output(n, on)
  return OK
end

function commands.RELAY(w)
  local n, setting = number(w.next()), w.next()
  if not n or not w.at_end() then
    return BAD
  end
  local on = switch_word(setting)
  if on ~= nil then
    if not in_range(n, 1, 2) then
      return RANGE
    end
    set_relay(n, on)
    return OK
  end
  local ms = number(setting)
  if not ms then
    return BAD
  end
  if not in_range(n, 1, 2) or not in_range(ms, 1, LONGEST_PULSE) then
    return RANGE
  end
  pulse_relay(n, ms)
  return OK
end

function commands.ONLINE(w)
  local on = switch_word(w.next())
  if on == nil or not w.at_end() then
    return BAD
  end
  if terminal.online(on) then
    trace("ONLINE " .. on_off(on))
  end
  return OK
end

commands["INPUTS?"] = function(w)
  if not w.at_end() then
    return BAD
  end
  local levels = {}
  for i, on in ipairs(terminal.inputs()) do
    levels[i] = on and "1" or "0"
  end
  return "OK INPUTS " .. table.concat(levels)
end

commands["VERSION?"] = function(w)
  if not w.at_end() then
    return BAD
  end
  return "OK VERSION " .. VERSION
end

commands["NUMBER?"] = function(w)
  if not w.at_end() then
    return BAD
  end
  return "OK NUMBER " .. terminal.number()
end

function commands.SEND(w)
  local name = w.next():upper()
  local text = w.remainder()
  if text == "" then
    return BAD
  end
  if name == "COM2" then
    terminal.raw.send("com2", text)
  elseif name == "INT" then
    terminal.raw.send("int", text)
  else
    return BAD
  end
  return OK
end

local function execute(text)
  if not ready then
    return "ERR busy"
  end
  local w = words(text)
  local command = commands[w.next():upper()]
  return command and command(w) or UNKNOWN
end

-- Events ---------------------------------------------------------------------------------

function on_start()
  terminal.online(false) -- the start-up counts as offline
  show_row(0, PRODUCT)
  show_row(1, "Firmware " .. VERSION)
  show_row(2, message)
  show_row(3, "Starting...")
  trace("START " .. VERSION)
  terminal.after(1000, go_ready)
end

function on_clock()
  if ready then
    show_clock()
  end
end

function on_key(code)
  local key = "KEY " .. code
  -- Offline the keyboard is locked.
  if not terminal.online() or not (is_key_code(code) or is_character(code)) then
    trace(key .. " IGNORED")
    return
  end
  trace(key)
  if code >= F1 and code <= F4 then
    local n = code - F1 + 1
    set_output(n, not terminal.output(n))
  elseif code == F9 then
    set_relay(1, not terminal.relay(1))
  elseif code == F8 then
    set_relay(2, not terminal.relay(2))
  elseif edit_input(code) then
    show_input()
  end
end

function on_input(n, on)
  local report = "IN " .. n .. " " .. on_off(on)
  terminal.raw.send("com1", report)
  trace(report)
end

local PORT_NAMES = { com1 = "COM1", com2 = "COM2", int = "INT" }

function on_receive(port, _, cut, text)
  if cut then
    trace("RX " .. PORT_NAMES[port] .. " CUT TO " .. RECEIVE_BUFFER .. " BYTES")
  end
  if port == "com2" then
    message = text:sub(1, 20)
    show_row(2, message)
    terminal.raw.send("com2", text)
    return
  end
  if text:find("^[ \t\r\n]*$") then
    return -- no command at all
  end
  text = text:gsub("[\r\n]+$", "")
  local answer = execute(text)
  if port == "com1" then
    terminal.raw.send("com1", answer)
    trace("CMD " .. text .. " -> " .. answer)
  else
    trace("SVC " .. text .. " -> " .. answer) -- the service port's answer is its trace line
  end
end
