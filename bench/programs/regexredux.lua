-- Regex-redux: match DNA 8-mers and substitute IUB codes in fasta's output
-- (standard input). Lua patterns have no alternation: an alternation is
-- matched leftmost-first over its alternatives, as a regex engine would.
local seq = io.read("a")
local ilen = #seq
seq = seq:gsub(">[^\n]*\n", ""):gsub("\n", "")
local clen = #seq
-- A scanner over s for a list of alternatives: each call returns the
-- leftmost match of any alternative at or after pos (the first alternative
-- wins a tie): start, end. Each alternative's next match is kept until pos
-- passes it, so the text is scanned once per alternative.
local function alt_scanner(s, alts)
  local starts, ends = {}, {}
  return function(pos)
    local bs, be
    for i, p in ipairs(alts) do
      local a = starts[i]
      if a == nil or (a and a < pos) then
        a, ends[i] = s:find(p, pos)
        starts[i] = a or false
      end
      if a and (not bs or a < bs) then bs, be = a, ends[i] end
    end
    return bs, be
  end
end
local function count(s, alts)
  local n, pos, find_alt = 0, 1, alt_scanner(s, alts)
  while true do
    local a, b = find_alt(pos)
    if not a then return n end
    n = n + 1
    pos = b + 1
  end
end
local function subst(s, alts, rep)
  local out, pos, find_alt = {}, 1, alt_scanner(s, alts)
  while true do
    local a, b = find_alt(pos)
    if not a then out[#out + 1] = s:sub(pos); return table.concat(out) end
    out[#out + 1] = s:sub(pos, a - 1)
    out[#out + 1] = rep
    pos = b + 1
  end
end
local variants = {"agggtaaa|tttaccct", "[cgt]gggtaaa|tttaccc[acg]", "a[act]ggtaaa|tttacc[agt]t",
  "ag[act]gtaaa|tttac[agt]ct", "agg[act]taaa|ttta[agt]cct", "aggg[acg]aaa|ttt[cgt]ccct",
  "agggt[cgt]aa|tt[acg]accct", "agggta[cgt]a|t[acg]taccct", "agggtaa[cgt]|[acg]ttaccct"}
for _, v in ipairs(variants) do
  local alts = {}
  for a in v:gmatch("[^|]+") do alts[#alts + 1] = a end
  io.write(v, " ", count(seq, alts), "\n")
end
local substs = {{{"tHa[Nt]"}, "<4>"}, {{"aND", "caN", "Ha[DS]", "WaS"}, "<3>"},
  {{"a[NSt]", "BY"}, "<2>"}, {{"<[^>]*>"}, "|"}, {{"|[^|][^|]*|"}, "-"}}
for _, e in ipairs(substs) do seq = subst(seq, e[1], e[2]) end
io.write(string.format("\n%d\n%d\n%d\n", ilen, clen, #seq))
