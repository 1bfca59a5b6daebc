-- Structures: build 1 million small records and free them.
local n = tonumber(arg and arg[1]) or 1000000
local recs = {}
for i = 1, n do recs[i] = {id = i, name = "n" .. i, tags = {i % 3, i % 5}} end
local s = 0
for _, r in ipairs(recs) do s = s + r.tags[2] end
recs = nil
collectgarbage()
print(s)
