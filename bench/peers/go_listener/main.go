// A reference for bench/listener_rps.sh: a Go net/http server doing the same
// work per request as `brask agent wakeup` on /wakeup and /healthz, so that
// the rate and memory of brask's listener can be set beside those of Go's
// standard HTTP server on the same machine and load.
//
//	POST /wakeup   read the body (at most 64 KiB), append "WAKEUP <body>\n" to
//	               the log file with one write, keep the body in an in-memory
//	               pending list; 200 with an empty body
//	GET /healthz   {"slot":"<slot>","status":"ok"} and a newline
//	GET /pending   the pending list as a JSON array, emptying it
//
// It also answers POST and DELETE /register with 200, so that it can stand in
// for the relay that brask's listener registers with at start-up.
//
// Standard library only; listens on 127.0.0.1.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"log"
	"net/http"
	"os"
	"sync"
)

const maxBody = 64 << 10

type listener struct {
	slot    string
	logFile *os.File

	mu      sync.Mutex
	pending [][]byte
}

func (l *listener) wakeup(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost {
		http.Error(w, "method not allowed", http.StatusMethodNotAllowed)
		return
	}
	body, _ := io.ReadAll(io.LimitReader(r.Body, maxBody))
	line := make([]byte, 0, len(body)+8)
	line = append(line, "WAKEUP "...)
	line = append(line, body...)
	line = append(line, '\n')
	if _, err := l.logFile.Write(line); err != nil {
		log.Printf("writing WAKEUP line: %v", err)
	}
	l.mu.Lock()
	l.pending = append(l.pending, body)
	l.mu.Unlock()
	w.WriteHeader(http.StatusOK)
}

func (l *listener) healthz(w http.ResponseWriter, r *http.Request) {
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(struct {
		Slot   string `json:"slot"`
		Status string `json:"status"`
	}{l.slot, "ok"})
}

func (l *listener) drain(w http.ResponseWriter, r *http.Request) {
	l.mu.Lock()
	events := l.pending
	l.pending = nil
	l.mu.Unlock()
	raw := make([]json.RawMessage, 0, len(events))
	for _, e := range events {
		if json.Valid(e) {
			raw = append(raw, e)
		}
	}
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(raw)
}

func main() {
	port := flag.Int("port", 18492, "port on 127.0.0.1")
	slot := flag.String("slot", "bench", "slot name for /healthz")
	logPath := flag.String("log-file", "", "file the WAKEUP lines are appended to (required)")
	flag.Parse()
	if *logPath == "" {
		log.Fatal("--log-file is required")
	}
	f, err := os.OpenFile(*logPath, os.O_WRONLY|os.O_CREATE|os.O_APPEND, 0o600)
	if err != nil {
		log.Fatal(err)
	}
	defer f.Close()

	l := &listener{slot: *slot, logFile: f}
	mux := http.NewServeMux()
	mux.HandleFunc("/wakeup", l.wakeup)
	mux.HandleFunc("/healthz", l.healthz)
	mux.HandleFunc("/pending", l.drain)
	mux.HandleFunc("/register", func(w http.ResponseWriter, r *http.Request) {})
	addr := fmt.Sprintf("127.0.0.1:%d", *port)
	log.Printf("go listener ready on %s", addr)
	log.Fatal(http.ListenAndServe(addr, mux))
}
