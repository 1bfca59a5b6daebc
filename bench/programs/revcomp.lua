-- Reverse-complement: each sequence of fasta's output (standard input),
-- complemented and reversed, in lines of 60.
local from, to = "ACGTUMRWSYKVHDBNacgtumrwsykvhdbn", "TGCAAKYWSRMBDHVNTGCAAKYWSRMBDHVN"
local map = {}
for i = 1, #from do map[from:sub(i, i)] = to:sub(i, i) end
local out, head, lines = {}, nil, {}
local function flush_seq()
  if not head then return end
  out[#out + 1] = head .. "\n"
  local s = table.concat(lines):reverse():gsub(".", map)
  for i = 1, #s, 60 do out[#out + 1] = s:sub(i, i + 59) .. "\n" end
end
for line in io.lines() do
  if line:sub(1, 1) == ">" then flush_seq(); head, lines = line, {}
  else lines[#lines + 1] = line end
end
flush_seq()
io.write(table.concat(out))
