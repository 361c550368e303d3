-- serve_paths.lua: wrk's requests for bench/serve.sh. Each thread goes
-- round a file of request paths (one a line, query included), starting at
-- a place of its own so that the threads do not ask for the same key at the
-- same time, and the run ends with one line that serve.sh reads:
--
--   wrk-summary REQUESTS DURATION_US BYTES P50_US P99_US CONNECT READ WRITE TIMEOUT STATUS
--
-- STATUS counts answers other than 2xx and 3xx: every path in the file names
-- a stored key, so a 404 there is a wrong answer, not a miss.
--
--   wrk -t T -c C -d D --latency -s bench/serve_paths.lua URL -- PATHS_FILE

local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("thread_number", threads)
end

local paths = {}
local next_path = 1

function init(args)
  if args[1] == nil then
    error("serve_paths.lua: give the file of paths after --")
  end
  for line in io.lines(args[1]) do
    if line ~= "" then
      paths[#paths + 1] = line
    end
  end
  if #paths == 0 then
    error("serve_paths.lua: no path in " .. args[1])
  end
  math.randomseed((thread_number or 1) * 7919 + os.time())
  next_path = math.random(#paths)
end

function request()
  local path = paths[next_path]
  next_path = next_path % #paths + 1
  return wrk.format("GET", path)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("wrk-summary %d %d %d %d %d %d %d %d %d %d\n", summary.requests,
    summary.duration, summary.bytes, latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.timeout, e.status))
end
