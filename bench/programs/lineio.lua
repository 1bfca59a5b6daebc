-- Line I/O: write about 100 MB line by line to a file, then read it back.
local n = tonumber(arg and arg[1]) or 1600000
local path = os.tmpname()
local out = assert(io.open(path, "w"))
local line = string.rep("x", 50)
for i = 1, n do out:write(i, " ", line, "\n") end
out:close()
local lines, bytes = 0, 0
for l in io.lines(path) do lines = lines + 1; bytes = bytes + #l + 1 end
os.remove(path)
print(lines .. " " .. bytes)
