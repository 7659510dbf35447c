-- The requests of bench/proxy_compare for wrk, chosen by the environment:
--   BENCH_CASE  "small" (a short JSON /v1/messages), "large" (a 1 MiB JSON /v1/messages) or
--               "sse" (the gateway's bench stream of 200 events)
--   BENCH_AUTH  the Authorization header's value
local case = os.getenv("BENCH_CASE") or "small"
local small = '{"model":"bench-model","max_tokens":16,"messages":[{"role":"user","content":"Say hello."}]}'

wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
wrk.headers["authorization"] = os.getenv("BENCH_AUTH")

if case == "small" then
  wrk.path = "/v1/messages"
  wrk.body = small
elseif case == "large" then
  wrk.path = "/v1/messages"
  local head = '{"model":"bench-model","max_tokens":16,"messages":[{"role":"user","content":"'
  local tail = '"}]}'
  wrk.body = head .. string.rep("x", 1048576 - #head - #tail) .. tail
elseif case == "sse" then
  wrk.path = "/v1/bench/stream?events=200&bytes=64"
  wrk.body = small
else
  error("unknown BENCH_CASE " .. case)
end

-- BENCH_LIMIT: wrk ends once one of its threads has had that many responses (for the memory
-- rows; the threads keep pace, so the whole run is about threads x limit). A thread merely
-- stopped would leave wrk waiting out its whole duration.
local limit = tonumber(os.getenv("BENCH_LIMIT") or "0")
if limit > 0 then
  local done = 0
  function response()
    done = done + 1
    if done >= limit then os.exit(0) end
  end
end
