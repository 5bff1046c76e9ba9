// The reference for the fast link's goodput: kcp-go's own server with the
// same settings, speaking the same datagrams (a marker byte before each KCP
// packet) and the same stream frames, so the same test client downloads
// from it. Each conversation reads a request and gets -blob bytes of data
// frames, then a close frame.
//
// Prints "port N" once it listens on 127.0.0.1, then serves until killed.
package main

import (
	"flag"
	"fmt"
	"net"
	"os"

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

func serve(s *kcp.UDPSession, blob int) {
	defer s.Close()
	s.SetNoDelay(1, 10, 2, 1)
	s.SetWindowSize(1024, 4096)
	s.SetMtu(1300)
	s.SetStreamMode(true)
	s.SetWriteDelay(false)
	s.SetACKNoDelay(false)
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
		go serve(s, *blob)
	}
}
