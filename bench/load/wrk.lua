-- Adds the credentials (and, for the new-connection runs, "Connection: close")
-- to every request and prints one machine-readable line at the end. With
-- BENCH_NEW_APPS=1 every request names an application no one has used yet,
-- so each one is an access check and a registration in the database rather
-- than an allow-cache hit (bench/scaleout). With BENCH_COUNT_503=1 the
-- answers 503 are also counted on their own (status_503; they stay in
-- status_errors, which counts every answer from 400 up); it costs a Lua call
-- per answer, so the throughput runs leave it off.
wrk.headers["X-Tessaran-Auth-Token"] = os.getenv("BENCH_TOKEN") or ""
wrk.headers["X-Tessaran-App-Name"] = os.getenv("BENCH_APP") or "bench"
if os.getenv("BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end

if os.getenv("BENCH_NEW_APPS") == "1" then
  local prefix = (os.getenv("BENCH_APP") or "bench") .. "-"
  local n = 0
  request = function()
    n = n + 1
    local h = {}
    for k, v in pairs(wrk.headers) do h[k] = v end
    h["X-Tessaran-App-Name"] = prefix .. n
    return wrk.format(nil, nil, h)
  end
end

local threads = {}
if os.getenv("BENCH_COUNT_503") == "1" then
  status_503 = 0
  setup = function(thread) table.insert(threads, thread) end
  response = function(status, headers, body)
    if status == 503 then status_503 = status_503 + 1 end
  end
end

done = function(summary, latency, requests)
  local e = summary.errors
  local extra = ""
  if os.getenv("BENCH_COUNT_503") == "1" then
    local n = 0
    for _, t in ipairs(threads) do n = n + t:get("status_503") end
    extra = string.format(" status_503=%d", n)
  end
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d status_errors=%d socket_errors=%d%s\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout, extra))
end
