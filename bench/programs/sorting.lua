-- Sort: 1 million numbers, numerically, and 1 million strings.
local n = tonumber(arg and arg[1]) or 1000000
local x, nums, strs = 42, {}, {}
for i = 1, n do x = (x * 1103515245 + 12345) % 2147483648; nums[i] = x; strs[i] = "s" .. x end
table.sort(nums)
table.sort(strs)
print(nums[1] .. " " .. nums[n] .. " " .. nums[n // 2 + 1] .. " " .. strs[1] .. " " .. strs[n] .. " " .. strs[n // 2 + 1])
