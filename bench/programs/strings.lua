-- Strings: append, split, join, substr and sprintf.
local n = tonumber(arg and arg[1]) or 1000000
local parts = {}
for i = 1, n do parts[i] = "w" .. i .. " " end
local s = table.concat(parts)
local w = {}
for word in s:gmatch("[^ ]+") do w[#w + 1] = word end
local j = table.concat(w, ",")
local c, i = 0, 0
while i < #j - 10 do c = c + #j:sub(i + 1, i + 10); i = i + 97 end
local f = ""
for k = 1, n // 4 do f = string.format("%05d:%s:%.2f", k, w[k % #w + 1], k / 7) end
print(#s .. " " .. #w .. " " .. #j .. " " .. c .. " " .. f)
