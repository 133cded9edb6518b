-- wrk script: each request asks for the next of the 10,000 cached URLs.
local count = 10000
local index = 0
local paths = {}
for i = 0, count - 1 do
    paths[i] = "/RequestURL?url=http%3A%2F%2Fexample.com%2Fbench%2Fpage" .. i .. "&clientid=1"
end

request = function()
    local path = paths[index]
    index = (index + 1) % count
    return wrk.format("GET", path)
end
