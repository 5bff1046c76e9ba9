// The reference for signed /v1/info requests: Go's net/http server doing
// the same check as the agent (a timestamp within ten minutes and an
// HMAC-SHA-256 of "info|" + ts under the pair key, compared in constant
// time) and answering a JSON self-description of the same size.
//
// Prints "port N" once it listens on 127.0.0.1, then serves until killed.
package main

import (
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"strconv"
	"time"
)

func main() {
	key := flag.String("key", "", "the pair key")
	answer := flag.String("answer", `{"id":"pc00112233445566","name":"Desk","os":"windows","port":47800}`, "the body sent back")
	flag.Parse()
	body := []byte(*answer + "\n")
	http.HandleFunc("/v1/info", func(w http.ResponseWriter, r *http.Request) {
		ts := r.Header.Get("X-TQ-TS")
		n, err := strconv.ParseInt(ts, 10, 64)
		now := time.Now().Unix()
		mac := hmac.New(sha256.New, []byte(*key))
		mac.Write([]byte("info|" + ts))
		want := hex.EncodeToString(mac.Sum(nil))
		if err != nil || n < now-600 || n > now+600 || !hmac.Equal([]byte(want), []byte(r.Header.Get("X-TQ-Sig"))) {
			http.Error(w, "unauthorized", http.StatusUnauthorized)
			return
		}
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Write(body)
	})
	l, err := net.Listen("tcp4", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", l.Addr().(*net.TCPAddr).Port)
	srv := &http.Server{ReadHeaderTimeout: 5 * time.Second}
	srv.Serve(l)
}
