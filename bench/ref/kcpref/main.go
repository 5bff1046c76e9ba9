// The reference for the fast link's goodput: kcp-go's own server with the
// same settings, speaking the same datagrams (a marker byte before each KCP
// packet) and the same stream frames, so the same test client downloads
// from it. Each conversation reads a request and gets -blob bytes of data
// frames, then a close frame; or, with -bridge host:port, is joined byte
// for byte to a fresh TCP connection there, as the agent's own link is to
// its peer server.
//
// Prints "port N" once it listens on 127.0.0.1, then serves until killed.
package main

import (
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

const mark = 0xDB

// marked strips and adds the fast link's marker byte around each datagram.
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

func tune(s *kcp.UDPSession) {
	s.SetNoDelay(1, 10, 2, 1)
	s.SetWindowSize(1024, 4096)
	s.SetMtu(1300)
	s.SetStreamMode(true)
	s.SetWriteDelay(false)
	s.SetACKNoDelay(false)
}

// bridge joins the conversation's data frames to a TCP connection to
// target: what the client sends goes there, what comes back goes out as
// data frames of up to 32 KiB, and the end of it as a close frame.
func bridge(s *kcp.UDPSession, target string) {
	defer s.Close()
	tune(s)
	c, err := net.Dial("tcp4", target)
	if err != nil {
		return
	}
	defer c.Close()
	go func() {
		buf := make([]byte, 64*1024)
		have := 0
		for {
			n, err := s.Read(buf[have:])
			if err != nil {
				c.Close()
				return
			}
			have += n
			at := 0
			for have-at >= 3 {
				kind, size := buf[at], int(buf[at+1])<<8|int(buf[at+2])
				if have-at < 3+size {
					break
				}
				if kind == 1 {
					c.(*net.TCPConn).CloseWrite()
				} else if kind == 0 {
					c.Write(buf[at+3 : at+3+size])
				}
				at += 3 + size
			}
			have = copy(buf, buf[at:have])
		}
	}()
	buf := make([]byte, 3+32768)
	for {
		n, err := c.Read(buf[3:])
		if n > 0 {
			buf[0], buf[1], buf[2] = 0, byte(n>>8), byte(n)
			if _, werr := s.Write(buf[:3+n]); werr != nil {
				return
			}
		}
		if err == io.EOF {
			break
		}
		if err != nil {
			return
		}
	}
	s.Write(frame(1, nil))
	// Keep the conversation a while, so the client gets everything.
	time.Sleep(30 * time.Second)
}

func serve(s *kcp.UDPSession, blob int) {
	defer s.Close()
	tune(s)
	head := make([]byte, 64*1024)
	if _, err := s.Read(head); err != nil {
		return
	}
	chunk := make([]byte, 32768)
	for i := range chunk {
		chunk[i] = 'x'
	}
	for left := blob; left > 0; {
		n := len(chunk)
		if left < n {
			n = left
		}
		if _, err := s.Write(frame(0, chunk[:n])); err != nil {
			return
		}
		left -= n
	}
	s.Write(frame(1, nil))
	// Keep the conversation until the client has everything.
	for {
		if _, err := s.Read(head); err != nil {
			return
		}
	}
}

func main() {
	blob := flag.Int("blob", 4<<20, "bytes per download")
	target := flag.String("bridge", "", "host:port to join each conversation to (instead of -blob)")
	flag.Parse()
	udp, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	udp.SetReadBuffer(4 << 20)
	udp.SetWriteBuffer(1 << 20)
	l, err := kcp.ServeConn(nil, 0, 0, marked{udp})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", udp.LocalAddr().(*net.UDPAddr).Port)
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			return
		}
		if *target != "" {
			go bridge(s, *target)
		} else {
			go serve(s, *blob)
		}
	}
}
