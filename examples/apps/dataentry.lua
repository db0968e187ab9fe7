-- Menu-driven data entry. Up and Down move through the menu, Enter opens the chosen field
-- for editing (type, Backspace, Left and Right; Enter keeps the text, Escape drops it);
-- "Send record" transmits the record on Com1 when every field is filled in:
--   REC operator=ANNA;batch=B-17;quantity=250
-- The host answers nothing; the record's number is traced on the internal port.

local display = terminal.display
local UP, DOWN, LEFT, RIGHT = 210, 211, 212, 213
local ENTER, ESCAPE, BACKSPACE = 13, 27, 8

local fields = {
  { key = "operator", label = "Operator", width = 10 },
  { key = "batch", label = "Batch", width = 10 },
  { key = "quantity", label = "Quantity", width = 6, digits = true },
}
local items = { fields[1], fields[2], fields[3], { label = "Send record" } }
local values = { operator = "", batch = "", quantity = "" }

local selected = 1 -- the menu item with the marker
local top = 1      -- the first item shown on lines 1-3
local editing = nil -- the field being edited, with its text and caret
local records = 0

local function show(row, text)
  display.write(row, 0, string.format("%-20s", text))
end

local function draw()
  if editing then
    local field = editing.field
    show(0, "Edit " .. field.label)
    show(1, "[" .. editing.text .. string.rep(" ", field.width - #editing.text) .. "]")
    show(2, "Enter keep")
    show(3, "Esc drop")
    display.cursor(1, 1 + editing.caret)
    display.show_cursor(true)
    return
  end
  show(0, "DATA ENTRY")
  for row = 1, 3 do
    local item = items[top + row - 1]
    local text = ""
    if item then
      local mark = (top + row - 1 == selected) and ">" or " "
      text = mark .. item.label
      if item.key then
        text = string.format("%-10s%s", text, values[item.key])
      end
    end
    show(row, text)
  end
  display.show_cursor(false)
end

local function message(text)
  show(0, text)
end

local function move(step)
  selected = math.max(1, math.min(#items, selected + step))
  if selected < top then
    top = selected
  elseif selected > top + 2 then
    top = selected - 2
  end
  draw()
end

local function send_record()
  for _, field in ipairs(fields) do
    if values[field.key] == "" then
      message("MISSING " .. field.label:upper())
      return
    end
  end
  local parts = {}
  for _, field in ipairs(fields) do
    parts[#parts + 1] = field.key .. "=" .. values[field.key]
  end
  terminal.send("com1", "REC " .. table.concat(parts, ";"))
  records = records + 1
  print("RECORD " .. records)
  for _, field in ipairs(fields) do
    values[field.key] = ""
  end
  draw()
  message("RECORD " .. records .. " SENT")
end

local function edit_key(code)
  local field, text, caret = editing.field, editing.text, editing.caret
  if code == ENTER then
    values[field.key] = text
    editing = nil
  elseif code == ESCAPE then
    editing = nil
  elseif code == BACKSPACE then
    if caret > 0 then
      editing.text = text:sub(1, caret - 1) .. text:sub(caret + 1)
      editing.caret = caret - 1
    end
  elseif code == LEFT then
    editing.caret = math.max(0, caret - 1)
  elseif code == RIGHT then
    editing.caret = math.min(#text, caret + 1)
  elseif code >= 32 and code < 127 and #text < field.width then
    local char = string.char(code)
    if field.digits and not char:find("%d") then
      return
    end
    editing.text = text:sub(1, caret) .. char .. text:sub(caret + 1)
    editing.caret = caret + 1
  end
  draw()
end

function on_start()
  draw()
end

function on_key(code)
  if editing then
    edit_key(code)
  elseif code == UP then
    move(-1)
  elseif code == DOWN then
    move(1)
  elseif code == ENTER then
    local item = items[selected]
    if item.key then
      editing = { field = item, text = values[item.key], caret = #values[item.key] }
      draw()
    else
      send_record()
    end
  end
end
