-- Mandelbrot: the set as a portable bitmap, one bit per pixel.
local n = tonumber(arg and arg[1]) or 600
io.write(string.format("P4\n%d %d\n", n, n))
for y = 0, n - 1 do
  local bits, bit, row = 0, 0, {}
  local ci = 2 * y / n - 1
  for x = 0, n - 1 do
    local cr = 2 * x / n - 1.5
    local zr, zi, tr, ti = 0.0, 0.0, 0.0, 0.0
    local i = 0
    while i < 50 and tr + ti <= 4 do
      zi = 2 * zr * zi + ci
      zr = tr - ti + cr
      tr = zr * zr
      ti = zi * zi
      i = i + 1
    end
    bits = (bits << 1) | ((tr + ti <= 4) and 1 or 0)
    bit = bit + 1
    if bit == 8 then row[#row + 1] = string.char(bits); bits = 0; bit = 0 end
  end
  if bit > 0 then row[#row + 1] = string.char((bits << (8 - bit)) & 0xFF) end
  io.write(table.concat(row))
end
