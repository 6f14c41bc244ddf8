-- wrk script for the file-throughput rows: every request is a GET of a range of 1 to 4
-- MiB at a random offset of the file at the URL's path. The same script runs against
-- both servers. Arguments after "--": the file size in bytes, then extra "name: value"
-- headers (the access header for the LAN server).
--   wrk -t1 -c1 -d10s -s media_ranges.lua http://127.0.0.1:PORT/path -- SIZE ['Authorization: Bearer X']
local size
local extra = {}
local counter = 1
local threads = {}

function setup(thread)
  thread:set("id", counter)
  table.insert(threads, thread)
  counter = counter + 1
end

function init(args)
  size = tonumber(args[1])
  for i = 2, #args do
    local name, value = args[i]:match("^([^:]+):%s*(.*)$")
    if name then extra[name] = value end
  end
  math.randomseed(id * 7919 + 1)
end

function request()
  local len = math.random(1048576, 4194304)
  local first = math.random(0, size - len)
  local headers = { Range = string.format("bytes=%d-%d", first, first + len - 1) }
  for k, v in pairs(extra) do headers[k] = v end
  return wrk.format("GET", nil, headers)
end

-- One machine-readable line: bytes received, seconds, requests, failed answers.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RANGES bytes=%d seconds=%.6f requests=%d errors=%d\n", summary.bytes,
    summary.duration / 1e6, summary.requests, e.connect + e.read + e.write + e.status + e.timeout))
end
