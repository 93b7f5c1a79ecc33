-- wrk script for bench/soak/run: a fixed mix of requests, counted by status.
-- The tokens come from the environment (SOAK_ALLOW, SOAK_DENY, SOAK_ACCOUNT).
--
-- Of every 20 requests: 10 storage paths and 4 Prometheus paths of allowed
-- callers (answered from the allow cache after their first request), 3 of a
-- token whose applications are denied, 3 of tokens nobody issued.

local allow = os.getenv("SOAK_ALLOW")
local deny = os.getenv("SOAK_DENY")
local account = os.getenv("SOAK_ACCOUNT")

local function creds(token, app)
  return { ["X-Tessaran-Auth-Token"] = token, ["X-Tessaran-App-Name"] = app }
end

local unknown = {
  "00000000-1111-4222-8333-444444444444",
  "99999999-8888-4777-8666-555555555555",
  "12345678-9abc-4def-8123-456789abcdef",
}

local mix = {}
-- Built per thread once wrk knows the Host value.
local function build()
  local function add(path, headers)
    headers["Host"] = wrk.headers["Host"]
    table.insert(mix, wrk.format("GET", path, headers))
  end
  for i = 1, 10 do
    add("/graphite/render?target=soak.series." .. i, creds(allow, "soak-app-" .. (i % 3)))
  end
  for i = 1, 4 do
    add("/prometheus/2.0/api/" .. account .. "/query?query=up" .. i, creds(allow, "soak-prom"))
  end
  for i = 1, 3 do
    add("/graphite/render?target=denied." .. i, creds(deny, "soak-denied"))
  end
  for i = 1, 3 do
    add("/orvane/find/a.b", creds(unknown[i], "soak-unknown"))
  end
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

local n = 0
counts = {}

function init(args)
  build()
  n = math.random(#mix)
end

function request()
  n = n % #mix + 1
  return mix[n]
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end

function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    local c = t:get("counts")
    for status, k in pairs(c) do total[status] = (total[status] or 0) + k end
  end
  io.write("requests " .. summary.requests .. "\n")
  for status, k in pairs(total) do io.write("status " .. status .. " " .. k .. "\n") end
  local e = summary.errors
  io.write(string.format("socket_errors connect=%d read=%d write=%d timeout=%d\n",
    e.connect, e.read, e.write, e.timeout))
  io.write(string.format("latency_ms p50=%.2f p99=%.2f max=%.2f\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
