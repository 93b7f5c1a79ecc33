-- Adds the credentials to every request and prints one machine-readable line
-- at the end, with the slowest request: the longest the loop kept a client
-- waiting.
wrk.headers["X-Tessaran-Auth-Token"] = os.getenv("BENCH_TOKEN") or ""
wrk.headers["X-Tessaran-App-Name"] = os.getenv("BENCH_APP") or "bench"

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d status_errors=%d socket_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99), latency.max,
    e.status, e.connect + e.read + e.write + e.timeout))
end
