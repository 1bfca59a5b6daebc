-- Hashes: store, fetch, iterate and delete 1 million keys.
local n = tonumber(arg and arg[1]) or 1000000
local h, count = {}, 0
for i = 1, n do h["key" .. i] = i end
local s = 0
for i = 1, n do s = s + h["key" .. i] end
local t = 0
for _, v in pairs(h) do t = t + v end
for i = 1, n // 2 do h["key" .. i] = nil end
for _ in pairs(h) do count = count + 1 end
print(s .. " " .. t .. " " .. count)
