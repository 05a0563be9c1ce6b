-- wrk script of bench/listener_rps.sh: POST /wakeup with a forge event body
-- of about 300 bytes, the same body on every request, like the relay sends.
wrk.method = "POST"
wrk.path = "/wakeup"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"event":"issue_comment","action":"created","repo":"infra/monorepo",'
  .. '"issue":144,"title":"Listener benchmark event","user":"operator",'
  .. '"comment":"/claude bench: please look at the flaky integration test and report back",'
  .. '"url":"https://forge.example.internal/infra/monorepo/issues/144#issuecomment-90210",'
  .. '"branch":"","workflow":""}'
