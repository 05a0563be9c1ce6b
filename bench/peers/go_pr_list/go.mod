module brask.bench/go_pr_list

go 1.19
