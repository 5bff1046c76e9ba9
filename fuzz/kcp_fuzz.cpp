// KCP segments from the network: the header readers, a control block fed
// forged datagrams between the real traffic of a second block, and the
// server that opens conversations by (address, conversation).
//
// The input is a program: each step takes an opcode byte and what it needs.
// While no forged datagram reached the receiver, what it reads must be a
// prefix of what the sender wrote. (Forged acknowledgements to the sender
// may lose data, which stalls the stream but never reorders it.)
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/kcp.h"
#include "core/kcp_server.h"
#include "fuzz/fuzz_common.h"

namespace {

using bytes = std::vector<std::uint8_t>;

void readers(const bytes& d) {
  auto h = kv::kcpReadHeader(d);
  auto conv = kv::kcpConv(d);
  KV_FUZZ_CHECK(h.has_value() == conv.has_value());
  if (h) {
    KV_FUZZ_CHECK(h->conv == *conv);
    std::uint8_t out[kv::kcpOverhead];
    kv::kcpWriteHeader(*h, out);
    KV_FUZZ_CHECK(std::equal(out, out + kv::kcpOverhead, d.begin()));
  }
  if (kv::kcpOpensConversation(d)) KV_FUZZ_CHECK(conv.has_value());
}

// A datagram whose first four bytes are the conversation id, so forged
// segments get past the conversation check most of the time.
bytes forged(FuzzedDataProvider& in, std::uint32_t conv) {
  bytes d = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1400));
  if (d.size() >= 4 && in.ConsumeBool())
    for (int i = 0; i < 4; ++i) d[i] = std::uint8_t(conv >> (8 * i));
  return d;
}

void pairRun(FuzzedDataProvider& in) {
  const std::uint32_t conv = in.ConsumeIntegral<std::uint32_t>();
  std::deque<bytes> toB, toA;
  kv::kcpBlock a(conv, [&](std::span<const std::uint8_t> p) { toB.emplace_back(p.begin(), p.end()); });
  kv::kcpBlock b(conv, [&](std::span<const std::uint8_t> p) { toA.emplace_back(p.begin(), p.end()); });
  if (in.ConsumeBool()) {
    kv::tuneFast(a, 10);
    kv::tuneFast(b, 10);
  } else {
    a.setNoDelay(in.ConsumeIntegralInRange(0, 2), in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegralInRange(0, 3),
                 in.ConsumeBool());
    b.setWindow(in.ConsumeIntegralInRange<std::uint32_t>(0, 300), in.ConsumeIntegralInRange<std::uint32_t>(0, 300));
    (void)a.setMtu(in.ConsumeIntegralInRange<std::uint32_t>(0, 2000));
  }
  std::uint32_t now = in.ConsumeIntegral<std::uint32_t>();
  std::string sent, got;
  bool tampered = false;
  int steps = 0;
  while (in.remaining_bytes() > 0 && ++steps < 400) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: {  // the sender writes
        auto data = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 5000));
        a.send(data);
        sent.append(data.begin(), data.end());
        break;
      }
      case 1:  // time passes
        now += in.ConsumeIntegralInRange<std::uint32_t>(0, 3000);
        a.update(now);
        b.update(now);
        KV_FUZZ_CHECK(a.check(now) - now <= 5000 || a.check(now) == now);
        break;
      case 2:  // deliver to the receiver
      case 3:
        if (!toB.empty()) {
          readers(toB.front());
          (void)b.input(toB.front());
          toB.pop_front();
        }
        break;
      case 4:  // deliver to the sender
        if (!toA.empty()) {
          readers(toA.front());
          (void)a.input(toA.front());
          toA.pop_front();
        }
        break;
      case 5:  // the network loses, duplicates or reorders one
        if (!toB.empty()) {
          switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0:
              toB.pop_front();
              break;
            case 1:
              toB.push_back(toB.front());
              break;
            default:
              std::swap(toB.front(), toB.back());
              break;
          }
        }
        break;
      case 6: {  // someone else's datagram reaches the receiver
        bytes d = forged(in, conv);
        readers(d);
        // Segments before a malformed one are taken even though input
        // reports the fault, so any datagram in the conversation counts.
        if (kv::kcpConv(d) == conv) tampered = true;
        (void)b.input(d);
        break;
      }
      case 7: {  // and the sender
        bytes d = forged(in, conv);
        readers(d);
        (void)a.input(d);
        break;
      }
      case 8: {  // the receiver reads
        std::vector<std::uint8_t> buf(in.ConsumeIntegralInRange<std::size_t>(0, 70000));
        std::size_t before = b.readable();
        std::size_t n = b.recv(buf);
        KV_FUZZ_CHECK(n <= buf.size() && n <= before);
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
      default:
        a.flush(now);
        b.flush(now);
        break;
    }
    if (!tampered) KV_FUZZ_CHECK(got.size() <= sent.size() && sent.compare(0, got.size(), got) == 0);
    if (toA.size() > 4096) toA.clear();
    if (toB.size() > 4096) toB.clear();
  }
}

void serverRun(FuzzedDataProvider& in) {
  std::uint32_t now = 0;
  std::size_t accepted = 0;
  std::vector<std::shared_ptr<kv::kcpSession>> live;
  kv::kcpServerOptions o;
  o.tombstoneMs = in.ConsumeIntegralInRange<std::uint32_t>(0, 5000);
  o.maxTombstones = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  kv::kcpServer srv([&] { return now; }, [](const std::string&, std::span<const std::uint8_t>) {},
                    [&](const std::shared_ptr<kv::kcpSession>& s) {
                      if (accepted++ % 3 == 2) return false;
                      live.push_back(s);
                      return true;
                    },
                    o);
  static const char* peers[] = {"10.0.0.2:5000", "10.0.0.2:5001", "[fe80::1]:5000"};
  int steps = 0;
  while (in.remaining_bytes() > 0 && ++steps < 200) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        bytes d = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1400));
        readers(d);
        if (auto p = kv::fastPacket(d)) (void)srv.input(peers[in.ConsumeIntegralInRange(0, 2)], *p);
        break;
      }
      case 1:
        now += in.ConsumeIntegralInRange<std::uint32_t>(0, 2000);
        (void)srv.update();
        break;
      case 2:
        if (!live.empty()) {
          auto& s = live[in.ConsumeIntegralInRange<std::size_t>(0, live.size() - 1)];
          std::uint8_t buf[4096];
          KV_FUZZ_CHECK(s->read(buf) <= sizeof buf);
          std::string w = in.ConsumeRandomLengthString(2000);
          (void)s->write({reinterpret_cast<const std::uint8_t*>(w.data()), w.size()});
        }
        break;
      case 3:
        if (!live.empty()) {
          live.back()->close();
          live.pop_back();
        }
        break;
      default:
        srv.closeAll();
        live.clear();
        break;
    }
  }
  srv.closeAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool())
    pairRun(in);
  else
    serverRun(in);
  return 0;
}
