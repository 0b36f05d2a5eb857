-- wrk script: reports of N bots (bot000000, bot000001, ...) with the password, over wrk's
-- kept connections. Each thread walks its own share of the bots in turn, so every bot
-- reports once per round and none is forgotten while the run lasts. Every bot has a
-- fixed spot in a cube, the same in every thread, and moves a little about it with each
-- report (up to R/8 per axis with near, 8 units without).
--
--   wrk -t2 -c16 -d10s -s bench/reports.lua URL -- PASSWORD PLAYERS NEAR SIDE THREADS
--
-- NEAR -1 asks for whole answers, R adds ?near=R. At the end it prints one line of
-- key=value for bench/run: requests, failed (connect, read, write, timeout), status
-- (answers that were not 2xx or 3xx) and p99_ms.
local made = 0

function setup(thread)
    thread:set("id", made)
    made = made + 1
end

function init(args)
    local password = args[1]
    players = tonumber(args[2])
    local near = tonumber(args[3])
    local side = tonumber(args[4])
    stride = tonumber(args[5])
    path = "/updatePosition"
    step = 8
    if near >= 0 then
        path = path .. "?near=" .. near
        step = math.max(near / 8, 1)
    end
    headers = { ["Password"] = password, ["Content-Type"] = "application/json" }
    -- The same seed everywhere: a bot has one spot whichever thread reports it.
    math.randomseed(7)
    spots = {}
    for i = 1, players do
        spots[i] = { math.random() * side, math.random() * side, math.random() * side }
    end
    math.randomseed(1000 + id)
    at = id % players
end

local function around(value)
    return math.max(0, math.floor(value + (math.random() * 2 - 1) * step))
end

function request()
    local bot, spot = at, spots[at + 1]
    at = (at + stride) % players
    local body = string.format('{"PlayerName": "bot%06d", "X": %d, "Y": %d, "Z": %d}', bot, around(spot[1]),
        around(spot[2]), around(spot[3]))
    return wrk.format("POST", path, headers, body)
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("requests=%d failed=%d status=%d p99_ms=%.2f seconds=%.2f\n", summary.requests,
        e.connect + e.read + e.write + e.timeout, e.status, latency:percentile(99) / 1000, summary.duration / 1e6))
end
