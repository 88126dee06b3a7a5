-- wrk: every request is the panel's poll, POSTed to /call with the token.
wrk.method = "POST"
wrk.path = "/call"
wrk.body = '{"method": "poll", "args": []}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-VL-Token"] = "bench"
