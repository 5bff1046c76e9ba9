// A fast-link client on kcp-go, as the Mac's kind of client: the marker
// byte before each KCP packet, the link's settings (stream mode, no delay
// with a 10 ms interval, fast resend after 2, no congestion control,
// windows 1024 and 4096, MTU 1300) and the stream frames. Each download is
// a fresh conversation that asks for -path and reads frames until the
// close frame.
//
// With -raw the answer is data frames and nothing else (bench/ref/kcpref
// serving a blob); otherwise it is an HTTP answer whose body must be -size
// bytes (and, with -sha256, have that digest).
//
// Prints one line per download and then "goodput N bytes/s" over them all;
// a download that stalls for -stall or ends short fails the run (exit 1)
// with what it got.
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"hash"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

const mark = 0xDB

type marked struct {
	*net.UDPConn
}

func (m marked) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 2048)
	for {
		n, addr, err := m.UDPConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n < 2 || buf[0] != mark {
			continue
		}
		return copy(p, buf[1:n]), addr, nil
	}
}

func (m marked) WriteTo(p []byte, addr net.Addr) (int, error) {
	buf := make([]byte, len(p)+1)
	buf[0] = mark
	copy(buf[1:], p)
	n, err := m.UDPConn.WriteTo(buf, addr)
	if n > 0 {
		n--
	}
	return n, err
}

func frame(kind byte, payload []byte) []byte {
	out := make([]byte, 3+len(payload))
	out[0] = kind
	out[1] = byte(len(payload) >> 8)
	out[2] = byte(len(payload))
	copy(out[3:], payload)
	return out
}

type options struct {
	addr, path, digest string
	raw                bool
	size               int64
	stall              time.Duration
}

// body checks an HTTP answer as it streams in: head first, then the body's
// length and digest.
type body struct {
	o      *options
	head   []byte
	inBody bool
	want   int64
	got    int64
	sum    hash.Hash
}

func (b *body) take(p []byte) error {
	if b.o.raw {
		b.got += int64(len(p))
		return nil
	}
	if !b.inBody {
		b.head = append(b.head, p...)
		end := bytes.Index(b.head, []byte("\r\n\r\n"))
		if end < 0 {
			if len(b.head) > 64<<10 {
				return errors.New("no end to the answer's head")
			}
			return nil
		}
		head := string(b.head[:end])
		if !strings.HasPrefix(head, "HTTP/1.1 200") {
			line, _, _ := strings.Cut(head, "\r\n")
			return fmt.Errorf("answer %q", line)
		}
		b.want = -1
		for _, l := range strings.Split(head, "\r\n")[1:] {
			k, v, _ := strings.Cut(l, ":")
			if strings.EqualFold(strings.TrimSpace(k), "Content-Length") {
				b.want, _ = strconv.ParseInt(strings.TrimSpace(v), 10, 64)
			}
		}
		if b.want != b.o.size {
			return fmt.Errorf("Content-Length %d, want %d", b.want, b.o.size)
		}
		b.inBody = true
		p = b.head[end+4:]
	}
	b.got += int64(len(p))
	b.sum.Write(p)
	return nil
}

func (b *body) finish() error {
	if b.got != b.o.size {
		return fmt.Errorf("after %d bytes: closed early", b.got)
	}
	if !b.o.raw && b.o.digest != "" && hex.EncodeToString(b.sum.Sum(nil)) != b.o.digest {
		return errors.New("the body differs from the file")
	}
	return nil
}

func download(o *options) (int64, error) {
	raddr, err := net.ResolveUDPAddr("udp4", o.addr)
	if err != nil {
		return 0, err
	}
	udp, err := net.ListenUDP("udp4", nil)
	if err != nil {
		return 0, err
	}
	defer udp.Close()
	udp.SetReadBuffer(4 << 20)
	s, err := kcp.NewConn2(raddr, nil, 0, 0, marked{udp})
	if err != nil {
		return 0, err
	}
	defer s.Close()
	s.SetNoDelay(1, 10, 2, 1)
	s.SetWindowSize(1024, 4096)
	s.SetMtu(1300)
	s.SetStreamMode(true)
	s.SetWriteDelay(false)
	s.SetACKNoDelay(false)

	req := "GET " + o.path + " HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n\r\n"
	if _, err := s.Write(frame(0, []byte(req))); err != nil {
		return 0, err
	}
	// A keep-alive frame every 2 s, as the Mac sends them: the other side
	// ends a stream that stays silent for 12 s.
	done := make(chan struct{})
	defer close(done)
	go func() {
		t := time.NewTicker(2 * time.Second)
		defer t.Stop()
		for {
			select {
			case <-done:
				return
			case <-t.C:
				s.Write(frame(2, nil))
			}
		}
	}()
	b := &body{o: o, sum: sha256.New()}
	// Frames are parsed in place: what is left of a frame moves to the front
	// before the next read.
	buf := make([]byte, 512<<10)
	have := 0
	for {
		s.SetReadDeadline(time.Now().Add(o.stall))
		n, err := s.Read(buf[have:])
		if err != nil {
			var ne net.Error
			if errors.As(err, &ne) && ne.Timeout() {
				return b.got, fmt.Errorf("after %d bytes: timeout", b.got)
			}
			return b.got, fmt.Errorf("after %d bytes: %v", b.got, err)
		}
		have += n
		at := 0
		for have-at >= 3 {
			kind, size := buf[at], int(buf[at+1])<<8|int(buf[at+2])
			if kind == 1 {
				s.Write(frame(1, nil))
				return b.got, b.finish()
			}
			if have-at < 3+size {
				break
			}
			if kind == 0 {
				if err := b.take(buf[at+3 : at+3+size]); err != nil {
					return b.got, err
				}
			}
			at += 3 + size
		}
		have = copy(buf, buf[at:have])
	}
}

func main() {
	var o options
	flag.StringVar(&o.addr, "addr", "", "the fast link's host:port")
	flag.StringVar(&o.path, "path", "/mac/arm64", "what to ask for")
	flag.BoolVar(&o.raw, "raw", false, "the answer is bare data frames")
	flag.Int64Var(&o.size, "size", 0, "the body's length")
	flag.StringVar(&o.digest, "sha256", "", "the body's SHA-256 (hex)")
	flag.DurationVar(&o.stall, "stall", 20*time.Second, "longest wait for the next bytes")
	n := flag.Int("n", 1, "downloads")
	parallel := flag.Int("parallel", 1, "downloads at once")
	flag.Parse()

	start := time.Now()
	var mu sync.Mutex
	var total int64
	var failed error
	next := 0
	var wg sync.WaitGroup
	for w := 0; w < *parallel; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				mu.Lock()
				i := next
				next++
				stop := i >= *n || failed != nil
				mu.Unlock()
				if stop {
					return
				}
				t := time.Now()
				got, err := download(&o)
				mu.Lock()
				total += got
				if err != nil && failed == nil {
					failed = fmt.Errorf("download %d: %v", i+1, err)
				} else if err == nil {
					fmt.Printf("download %d: %d bytes in %.2f s\n", i+1, got, time.Since(t).Seconds())
				}
				mu.Unlock()
			}
		}()
	}
	wg.Wait()
	if failed != nil {
		fmt.Fprintln(os.Stderr, failed)
		os.Exit(1)
	}
	fmt.Printf("goodput %.0f bytes/s\n", float64(total)/time.Since(start).Seconds())
}
