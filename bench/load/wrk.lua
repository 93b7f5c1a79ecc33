-- Adds the credentials (and, for the new-connection runs, "Connection: close")
-- to every request and prints one machine-readable line at the end.
wrk.headers["X-Tessaran-Auth-Token"] = os.getenv("BENCH_TOKEN") or ""
wrk.headers["X-Tessaran-App-Name"] = os.getenv("BENCH_APP") or "bench"
if os.getenv("BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d status_errors=%d socket_errors=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout))
end
