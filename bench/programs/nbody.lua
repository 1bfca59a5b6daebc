-- N-body: a simple simulation of the Jovian planets, in double precision.
local n = tonumber(arg and arg[1]) or 200000
local sqrt = math.sqrt
local PI = 3.141592653589793
local SOLAR_MASS = 4 * PI * PI
local DAYS = 365.24
local b = {
  {0, 0, 0, 0, 0, 0, SOLAR_MASS},
  {4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
   1.66007664274403694e-03 * DAYS, 7.69901118419740425e-03 * DAYS,
   -6.90460016972063023e-05 * DAYS, 9.54791938424326609e-04 * SOLAR_MASS},
  {8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
   -2.76742510726862411e-03 * DAYS, 4.99852801234917238e-03 * DAYS,
   2.30417297573763929e-05 * DAYS, 2.85885980666130812e-04 * SOLAR_MASS},
  {1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
   2.96460137564761618e-03 * DAYS, 2.37847173959480950e-03 * DAYS,
   -2.96589568540237556e-05 * DAYS, 4.36624404335156298e-05 * SOLAR_MASS},
  {1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
   2.68067772490389322e-03 * DAYS, 1.62824170038242295e-03 * DAYS,
   -9.51592254519715870e-05 * DAYS, 5.15138902046611451e-05 * SOLAR_MASS},
}
local px, py, pz = 0, 0, 0
for _, p in ipairs(b) do px = px + p[4] * p[7]; py = py + p[5] * p[7]; pz = pz + p[6] * p[7] end
b[1][4] = -px / SOLAR_MASS; b[1][5] = -py / SOLAR_MASS; b[1][6] = -pz / SOLAR_MASS
local nb = #b
local function energy()
  local e = 0
  for i = 1, nb do
    local p = b[i]
    e = e + 0.5 * p[7] * (p[4] ^ 2 + p[5] ^ 2 + p[6] ^ 2)
    for j = i + 1, nb do
      local q = b[j]
      local dx, dy, dz = p[1] - q[1], p[2] - q[2], p[3] - q[3]
      e = e - p[7] * q[7] / sqrt(dx * dx + dy * dy + dz * dz)
    end
  end
  return e
end
io.write(string.format("%.9f\n", energy()))
local dt = 0.01
for _ = 1, n do
  for i = 1, nb do
    local p = b[i]
    for j = i + 1, nb do
      local q = b[j]
      local dx = p[1] - q[1]
      local dy = p[2] - q[2]
      local dz = p[3] - q[3]
      local d2 = dx * dx + dy * dy + dz * dz
      local mag = dt / (d2 * sqrt(d2))
      local pm = p[7] * mag
      local qm = q[7] * mag
      p[4] = p[4] - dx * qm; p[5] = p[5] - dy * qm; p[6] = p[6] - dz * qm
      q[4] = q[4] + dx * pm; q[5] = q[5] + dy * pm; q[6] = q[6] + dz * pm
    end
  end
  for _, p in ipairs(b) do p[1] = p[1] + dt * p[4]; p[2] = p[2] + dt * p[5]; p[3] = p[3] + dt * p[6] end
end
io.write(string.format("%.9f\n", energy()))
