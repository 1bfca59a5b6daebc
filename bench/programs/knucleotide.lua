-- K-nucleotide: frequencies of every 1- and 2-mer and counts of five longer
-- k-mers in the third sequence of fasta's output (standard input).
local parts = {}
for line in io.lines() do if line:sub(1, 6) == ">THREE" then break end end
for line in io.lines() do
  if line:sub(1, 1) == ">" then break end
  parts[#parts + 1] = line
end
local seq = table.concat(parts):upper()
local function frequencies(k)
  local f = {}
  for j = 1, #seq - k + 1 do
    local s = seq:sub(j, j + k - 1)
    f[s] = (f[s] or 0) + 1
  end
  return f
end
for _, k in ipairs({1, 2}) do
  local f, keys, total = frequencies(k), {}, 0
  for key, c in pairs(f) do keys[#keys + 1] = key; total = total + c end
  table.sort(keys, function(a, b) if f[a] ~= f[b] then return f[a] > f[b] end return a < b end)
  for _, key in ipairs(keys) do io.write(string.format("%s %.3f\n", key, 100 * f[key] / total)) end
  io.write("\n")
end
for _, s in ipairs({"GGT", "GGTA", "GGTATT", "GGTATTTTAATT", "GGTATTTTAATTTATAGT"}) do
  local f = frequencies(#s)
  io.write(string.format("%d\t%s\n", f[s] or 0, s))
end
