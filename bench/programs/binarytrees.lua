-- Binary trees: allocate and walk many short-lived complete binary trees.
local n = tonumber(arg and arg[1]) or 15
local function bottom_up(d)
  if d > 0 then return { bottom_up(d - 1), bottom_up(d - 1) } end
  return {}
end
local function check(t)
  if t[1] then return 1 + check(t[1]) + check(t[2]) end
  return 1
end
local mn = 4
local mx = n > mn + 2 and n or mn + 2
local stretch = mx + 1
io.write(string.format("stretch tree of depth %d\t check: %d\n", stretch, check(bottom_up(stretch))))
local long = bottom_up(mx)
for d = mn, mx, 2 do
  local iters = 2 ^ (mx - d + mn) // 1
  local c = 0
  for _ = 1, iters do c = c + check(bottom_up(d)) end
  io.write(string.format("%d\t trees of depth %d\t check: %d\n", iters, d, c))
end
io.write(string.format("long lived tree of depth %d\t check: %d\n", mx, check(long)))
