-- Fasta: DNA sequences, repeated and drawn from a linear congruential generator.
local n = tonumber(arg and arg[1]) or 250000
local IM, IA, IC, last = 139968, 3877, 29573, 42
local ALU = 'GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGGGAGGCCGAGGCGGGCGGATCACCTGAGGTCAGGAGTTCGAGACCAGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAATACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCAGCTACTCGGGAGGCTGAGGCAGGAGAATCGCTTGAACCCGGGAGGCGGAGGTTGCAGTGAGCCGAGATCGCGCCACTGCACTCCAGCCTGGGCGACAGAGCGAGACTCCGTCTCAAAAA'
local iub = {{'a', 0.27}, {'c', 0.12}, {'g', 0.12}, {'t', 0.27}}
for c in ("BDHKMNRSVWY"):gmatch(".") do iub[#iub + 1] = {c, 0.02} end
local homo = {{'a', 0.3029549426680}, {'c', 0.1979883004921}, {'g', 0.1975473066391}, {'t', 0.3015094502008}}
local out = {}
local function repeat_seq(head, seq, len)
  out[#out + 1] = head
  local s = string.rep(seq, len // #seq + 2)
  local pos = 0
  while len > 0 do
    local l = len < 60 and len or 60
    out[#out + 1] = s:sub(pos + 1, pos + l) .. "\n"
    pos = (pos + l) % #seq
    len = len - l
  end
end
local function random_seq(head, tab, len)
  out[#out + 1] = head
  local chars, cum, acc = {}, {}, 0
  for i, e in ipairs(tab) do chars[i] = e[1]; acc = acc + e[2]; cum[i] = acc end
  local last_i = #cum
  while len > 0 do
    local l = len < 60 and len or 60
    local line = {}
    for j = 1, l do
      last = (last * IA + IC) % IM
      local r = last / IM
      local k = 1
      while k < last_i and r >= cum[k] do k = k + 1 end
      line[j] = chars[k]
    end
    out[#out + 1] = table.concat(line) .. "\n"
    len = len - l
  end
end
repeat_seq(">ONE Homo sapiens alu\n", ALU, 2 * n)
random_seq(">TWO IUB ambiguity codes\n", iub, 3 * n)
random_seq(">THREE Homo sapiens frequency\n", homo, 5 * n)
io.write(table.concat(out))
