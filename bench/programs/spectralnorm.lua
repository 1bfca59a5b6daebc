-- Spectral norm: the largest eigenvalue of an infinite matrix, by power iteration.
local n = tonumber(arg and arg[1]) or 300
local function A(i, j) return 1 / ((i + j) * (i + j + 1) / 2 + i + 1) end
local function Av(v)
  local r = {}
  for i = 0, n - 1 do
    local s = 0
    for j = 0, n - 1 do s = s + A(i, j) * v[j] end
    r[i] = s
  end
  return r
end
local function Atv(v)
  local r = {}
  for i = 0, n - 1 do
    local s = 0
    for j = 0, n - 1 do s = s + A(j, i) * v[j] end
    r[i] = s
  end
  return r
end
local u, v = {}, nil
for i = 0, n - 1 do u[i] = 1 end
for _ = 1, 10 do v = Atv(Av(u)); u = Atv(Av(v)) end
local vbv, vv = 0, 0
for i = 0, n - 1 do vbv = vbv + u[i] * v[i]; vv = vv + v[i] ^ 2 end
io.write(string.format("%0.9f\n", math.sqrt(vbv / vv)))
