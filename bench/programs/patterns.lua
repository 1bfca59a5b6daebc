-- Patterns: matching and substitution over 10 MB of log-like text.
local n = tonumber(arg and arg[1]) or 200000
local parts = {}
for i = 1, n do
  parts[i] = string.format("%06d GET /item/%d?x=%d status=%d\n", i, i % 977, i % 13, i % 7 ~= 0 and 200 or 404)
end
local text = table.concat(parts)
local matches = 0
for _ in text:gmatch("status=404") do matches = matches + 1 end
local items = 0
for a, b in text:gmatch("item/(%d+)%?x=(%d+)") do items = items + tonumber(a) + tonumber(b) end
local copy = text:gsub("GET (/[%w_]+)", "POST %1")
local n2
copy, n2 = copy:gsub("%d%d%d%d%d%d", "N")
print(#text .. " " .. matches .. " " .. items .. " " .. #copy .. " " .. n2)
