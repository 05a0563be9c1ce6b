module brask.bench/go_listener

go 1.19
