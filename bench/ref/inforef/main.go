// The reference for signed /v1/info requests: Go's net/http server doing
// the same check as the agent (a timestamp within ten minutes and an
// HMAC-SHA-256 of "info|" + ts under the pair key, compared in constant
// time) and answering a JSON self-description of the same size.
//
// And for signed messages (POST /v1/msg/<kind>): the body read to the
// agent's 4 MiB limit, the same check over "msg|" + kind + "|" + ts + "|"
// and the body's SHA-256, then the body decoded with encoding/json and its
// text values kept, as the agent reads a message; the answer {"ok":true}.
//
// Prints "port N" once it listens on 127.0.0.1, then serves until killed.
package main

import (
	"crypto/hmac"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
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
	http.HandleFunc("/v1/msg/", func(w http.ResponseWriter, r *http.Request) {
		kind := r.URL.Path[len("/v1/msg/"):]
		body, err := io.ReadAll(http.MaxBytesReader(w, r.Body, 4<<20))
		if r.Method != "POST" || err != nil {
			http.Error(w, "unauthorized", http.StatusUnauthorized)
			return
		}
		ts := r.Header.Get("X-TQ-TS")
		n, err := strconv.ParseInt(ts, 10, 64)
		now := time.Now().Unix()
		sum := sha256.Sum256(body)
		mac := hmac.New(sha256.New, []byte(*key))
		mac.Write([]byte("msg|" + kind + "|" + ts + "|" + hex.EncodeToString(sum[:])))
		want := hex.EncodeToString(mac.Sum(nil))
		if err != nil || n < now-600 || n > now+600 || !hmac.Equal([]byte(want), []byte(r.Header.Get("X-TQ-Sig"))) {
			http.Error(w, "unauthorized", http.StatusUnauthorized)
			return
		}
		var values map[string]interface{}
		texts := map[string]string{}
		if json.Unmarshal(body, &values) == nil {
			for k, v := range values {
				s, _ := v.(string)
				texts[k] = s
			}
		}
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		fmt.Fprintf(w, "{\"ok\":true,\"keys\":%d}\n", len(texts))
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
