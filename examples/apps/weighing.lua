-- A weighing station. The scale sends its readings on Com2 as "12.5 kg"; the display shows
-- the net weight (gross less tare), the tare and the limit. F1 prints a ticket line on
-- Com1, F2 tares the scale. Relay 1 closes while the net weight is over the limit, which
-- the host sets on Com1:
--   LIMIT 50.5   sets the limit in kg       -> OK LIMIT 50.5 kg
--   LIMIT OFF    no limit                   -> OK LIMIT OFF
--   LIMIT?       asks for it                -> LIMIT 50.5 kg
-- A scale that says nothing for 3 seconds is shown as lost, and the relay opens.

local display = terminal.display
local F1, F2 = 200, 201
local SIGNAL_TIMEOUT = 3000

local gross = nil -- last reading in kg; nil until the scale speaks
local tare = 0
local limit = nil
local tickets = 0
local watchdog = nil

local function kg(value)
  return string.format("%7.1f kg", value)
end

local function show(row, text)
  display.write(row, 0, string.format("%-20s", text))
end

local function net()
  return gross and gross - tare
end

local function update()
  local weight = net()
  show(1, weight and ("Net  " .. kg(weight)) or "Net       --- kg")
  show(2, "Tare " .. kg(tare))
  show(3, limit and ("Max  " .. kg(limit)) or "Max       off")
  -- Relay 1 closes over the limit, and opens when there is no reading.
  local over = weight ~= nil and limit ~= nil and weight > limit
  if terminal.relay(1, over) then
    print("RELAY 1 " .. (over and "ON" or "OFF"))
  end
end

local function signal_lost()
  watchdog = nil
  gross = nil
  show(0, "SCALE: NO SIGNAL")
  update()
end

function on_start()
  show(0, "WEIGHING STATION")
  update()
end

function on_receive(port, text)
  if port == "com2" then
    local value = text:match("^%s*([-+]?%d+%.?%d*)%s*kg%s*$")
    if not value then
      print("BAD READING " .. text)
      return
    end
    gross = tonumber(value)
    if watchdog then
      terminal.cancel(watchdog)
    end
    watchdog = terminal.after(SIGNAL_TIMEOUT, signal_lost)
    show(0, "WEIGHING STATION")
    update()
  elseif port == "com1" then
    local command = text:gsub("[\r\n]+$", ""):upper()
    local answer
    if command == "LIMIT?" then
      answer = limit and ("LIMIT " .. string.format("%.1f kg", limit)) or "LIMIT OFF"
    elseif command == "LIMIT OFF" then
      limit = nil
      answer = "OK LIMIT OFF"
    else
      local value = command:match("^LIMIT%s+(%d+%.?%d*)$")
      if value then
        limit = tonumber(value)
        answer = "OK LIMIT " .. string.format("%.1f kg", limit)
      else
        answer = "ERR use LIMIT <kg>, LIMIT OFF or LIMIT?"
      end
    end
    terminal.send("com1", answer)
    update()
  end
end

function on_key(code)
  if code == F1 then
    local weight = net()
    if not weight then
      show(0, "NO WEIGHT TO PRINT")
      return
    end
    tickets = tickets + 1
    terminal.send("com1", string.format("TICKET %d %s NET %.1f kg TARE %.1f kg", tickets,
      os.date("%Y-%m-%d %H:%M:%S"), weight, tare))
    show(0, string.format("TICKET %d PRINTED", tickets))
  elseif code == F2 then
    if not gross then
      show(0, "NO WEIGHT TO TARE")
      return
    end
    tare = gross
    show(0, "TARED")
    update()
  end
end
