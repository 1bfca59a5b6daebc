-- Sub and method calls: 3 million calls of a one-line sub, then of a method.
local n = tonumber(arg and arg[1]) or 3000000
local function add(a, b) return a + b end
local s = 0
for i = 1, n do s = add(s, i) end
print(s)
local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({n = 0}, Counter) end
function Counter:bump(k) self.n = self.n + k end
local c = Counter.new()
for i = 1, n do c:bump(i) end
print(c.n)
