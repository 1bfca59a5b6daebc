-- Sort with comparator blocks: 1 million values ordered by keys of the
-- common kinds, with table.sort and a comparison function.
local n = tonumber(arg and arg[1]) or 1000000
local only = arg and arg[2]
local x = 42
local function rnd() x = (x * 1103515245 + 12345) % 2147483648; return x end
local fl, txt, str, recs, hrs, h, idx, names = {}, {}, {}, {}, {}, {}, {}, {}
for i = 0, n - 1 do
  local r = rnd()
  fl[i + 1] = (r % 1000003) / 8
  txt[i + 1] = tostring(r % 100000)
  str[i + 1] = "w" .. (r % 50000) .. (i % 3 ~= 0 and "ab" or "AB")
  recs[i + 1] = {r % 1000, "s" .. (r % 7919)}
  hrs[i + 1] = {age = r % 100, name = "n" .. (r % 99991)}
  idx[i + 1] = i + 1
  names[i + 1] = "k" .. i
  h["k" .. i] = r % 1000
end
local function copy(t) local c = {} for i = 1, #t do c[i] = t[i] end return c end
local function map(t, f) local c = {} for i = 1, #t do c[i] = f(t[i]) end return c end
local function by_num(a, b) return a < b end
local forms = {
  floats = function() local s = copy(idx); table.sort(s, function(a, b) return fl[a] < fl[b] end)
    return map(s, function(i) return fl[i] end) end,
  plainfloats = function() local s = copy(fl); table.sort(s); return s end,
  texts = function() local s = copy(txt); table.sort(s, function(a, b) return tonumber(a) < tonumber(b) end); return s end,
  hashage = function() local s = copy(hrs); table.sort(s, function(a, b) return a.age < b.age end)
    return map(s, function(r) return r.age end) end,
  rowstr = function() local s = copy(recs); table.sort(s, function(a, b) return a[2] < b[2] end)
    return map(s, function(r) return r[2] end) end,
  hashstr = function() local s = copy(names); table.sort(s, function(a, b) return tostring(h[a]) < tostring(h[b]) end)
    return map(s, function(k) return h[k] end) end,
  hashname = function() local s = copy(hrs); table.sort(s, function(a, b) return a.name < b.name end)
    return map(s, function(r) return r.name end) end,
  lc = function() local s = copy(str); table.sort(s, function(a, b) return a:lower() < b:lower() end)
    return map(s, string.lower) end,
  length = function() local s = copy(str); table.sort(s, function(a, b) return #a < #b end)
    return map(s, function(v) return #v end) end,
  tiebreak = function() local s = copy(recs)
    table.sort(s, function(a, b) if a[1] ~= b[1] then return a[1] < b[1] end return a[2] < b[2] end)
    return map(s, function(r) return r[1] .. "/" .. r[2] end) end,
  hashtie = function() local s = copy(names)
    table.sort(s, function(a, b) if h[a] ~= h[b] then return h[a] > h[b] end return a < b end); return s end,
  lcbare = function() local s = copy(str); table.sort(s, function(a, b) return a:lower() < b:lower() end)
    return map(s, string.lower) end,
  reverse = function() local s = copy(hrs); table.sort(s, function(a, b) return a.age > b.age end)
    return map(s, function(r) return r.age end) end,
  namedsub = function() local s = copy(fl); table.sort(s, by_num); return s end,
}
local keys = {}
for k in pairs(forms) do keys[#keys + 1] = k end
table.sort(keys)
local function fmt(v) if math.type(v) == "float" then return string.format("%.15g", v) end return tostring(v) end
for _, name in ipairs(keys) do
  if not only or only == name then
    local s = forms[name]()
    print(name .. " " .. fmt(s[1]) .. " " .. fmt(s[n // 2 + 1]) .. " " .. fmt(s[n]))
  end
end
