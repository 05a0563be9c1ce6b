// The peer of bench/pr_list.sh: a minimal Go client doing what `brask pr
// list` does on the wire and on the terminal: one GET of a repository's open
// pull requests with the token header and a 15-second client, the answer
// decoded, and the same table printed.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"strings"
	"time"
)

type pullRequest struct {
	Number  int    `json:"number"`
	Title   string `json:"title"`
	State   string `json:"state"`
	HTMLURL string `json:"html_url"`
	User    struct {
		Login string `json:"login"`
	} `json:"user"`
	CreatedAt time.Time `json:"created_at"`
}

func main() {
	host := flag.String("host", "", "Forgejo host")
	repo := flag.String("repo", "", "owner/name")
	flag.Parse()
	url := fmt.Sprintf("https://%s/api/v1/repos/%s/pulls?state=open&limit=20", *host, *repo)
	req, err := http.NewRequest("GET", url, nil)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	req.Header.Set("Authorization", "token "+os.Getenv("FORGEJO_TOKEN"))
	req.Header.Set("Accept", "application/json")
	resp, err := (&http.Client{Timeout: 15 * time.Second}).Do(req)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	if resp.StatusCode >= 300 {
		fmt.Fprintf(os.Stderr, "Forgejo returned HTTP %d: %s\n", resp.StatusCode, strings.TrimSpace(string(body)))
		os.Exit(1)
	}
	var prs []pullRequest
	if err := json.Unmarshal(body, &prs); err != nil {
		fmt.Fprintln(os.Stderr, "parsing response:", err)
		os.Exit(1)
	}
	fmt.Printf("%-6s %-10s %-40s %s\n", "INDEX", "STATE", "TITLE", "URL")
	fmt.Println(strings.Repeat("-", 90))
	for _, pr := range prs {
		title := pr.Title
		if len(title) > 39 {
			title = title[:36] + "..."
		}
		fmt.Printf("%-6d %-10s %-40s %s\n", pr.Number, pr.State, title, pr.HTMLURL)
	}
}
