-- An application that prints, as it loads, every name the terminal's sandbox gives it: each
-- global, and each field of the tables among them and of the tables in those, one
-- "NAME <path> <type>" line each on the internal port, then "NAMES END".
local seen = {[_G] = true}
local function walk(prefix, t, depth)
  local names = {}
  for k in pairs(t) do
    if type(k) == "string" then names[#names + 1] = k end
  end
  table.sort(names)
  for _, k in ipairs(names) do
    local v = t[k]
    local path = prefix and (prefix .. "." .. k) or k
    print("NAME " .. path .. " " .. type(v))
    if type(v) == "table" and depth < 2 and not seen[v] then
      seen[v] = true
      walk(path, v, depth + 1)
    end
  end
end
walk(nil, _G, 0)
print("NAMES END")
