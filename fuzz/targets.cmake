# The fuzz targets: targets/<name>.cpp, corpus in corpus/<name>/. A new
# target is its source file plus one line here.
set(BRASK_FUZZ_TARGETS
  json
  duration
  timestamp
  claude_command
  wakeup_event
  dispatch_message
  dispatcher_api
  state_file
  thought_line
  credentials
  tea_config
  remote_url
  template
  secret_args
  matrix_sync
  http_dispatcher
  http_wakeup
  http_request_parser
)
