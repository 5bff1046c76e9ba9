#include "tests/support/fake_shell.h"

#include "base/crypto.h"
#include "core/sign.h"
#include "tests/support/fake_mac.h"
#include "tests/support/take_over.h"

namespace kv::test {

std::string macShellKey(std::string_view pairKey, std::string_view nonce) {
  return sha256Raw(std::string(pairKey) + std::string(labels::shellLink) + std::string(nonce));
}

std::string macShellNonce(char dir, uint64_t n) {
  std::string out;
  out += dir;
  out.append(3, '\0');
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out;
}

std::string macShellFrame(std::string_view key, char dir, uint64_t n, char kind, std::string_view payload) {
  std::string plain(1, kind);
  plain += payload;
  std::string box = aesGcmSealNonce(key, macShellNonce(dir, n), plain);
  uint32_t len = static_cast<uint32_t>(box.size());
  std::string f;
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((len >> shift) & 0xFF);
  return f + box;
}

result<std::unique_ptr<macShell>> macShell::open(const fakeMac& mac, uint16_t pcPort, request r) {
  if (r.nonce.empty()) r.nonce = randHex(16);
  std::string ts = r.ts ? *r.ts : std::to_string(mac.now());
  std::string sig = r.sig ? *r.sig : mac.sign(std::string(labels::shell) + ts + "|" + r.nonce);
  std::string req = r.method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(pcPort) +
                    "\r\nX-TQ-TS: " + ts + "\r\nX-TQ-Nonce: " + r.nonce + "\r\nX-TQ-Sig: " + sig + "\r\n";
  if (r.cols) req += "X-TQ-Cols: " + *r.cols + "\r\n";
  if (r.rows) req += "X-TQ-Rows: " + *r.rows + "\r\n";
  req += "\r\n";
  req += r.pipelined;
  auto a = openTakeOver(pcPort, req, std::chrono::seconds(10));
  if (!a) return fail(a.error());
  auto out = std::make_unique<macShell>();
  out->key_ = macShellKey(mac.key(), r.nonce);
  out->nonce_ = r.nonce;
  out->head_ = std::move(a->head);
  out->status_ = a->status;
  out->body_ = std::move(a->refusal);
  out->c_ = std::move(a->conn);
  return out;
}

result<void> macShell::send(char kind, std::string_view payload) {
  return sendRaw(macShellFrame(key_, 'm', sendN_++, kind, payload));
}

result<void> macShell::sendRaw(std::string_view bytes) { return c_->writeAll(bytes); }

result<void> macShell::resize(uint16_t cols, uint16_t rows) {
  std::string p;
  p += static_cast<char>(cols >> 8);
  p += static_cast<char>(cols & 0xFF);
  p += static_cast<char>(rows >> 8);
  p += static_cast<char>(rows & 0xFF);
  return send('r', p);
}

result<macShell::record> macShell::recv(std::chrono::milliseconds timeout) {
  c_->setReadTimeout(timeout);
  unsigned char h[4];
  if (auto r = readFull(*c_, h, 4); !r) return fail(r.error());
  uint32_t n = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
  if (n < 17 || n > (1u << 20)) return fail("bad frame");
  std::string box(n, '\0');
  if (auto r = readFull(*c_, box.data(), n); !r) return fail(r.error());
  auto plain = aesGcmOpenNonce(key_, macShellNonce('p', recvN_), box);
  if (!plain || plain->empty()) return fail("bad frame");
  recvN_++;
  return record{(*plain)[0], plain->substr(1)};
}

result<std::string> macShell::readUntil(std::string_view text, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::string all;
  while (all.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no \"" + std::string(text) + "\" in: " + all);
    auto r = recv(left);
    if (!r) return fail(r.error().msg + " after: " + all);
    if (r->kind != 'o') return fail(std::string("record \"") + r->kind + "\" after: " + all);
    all += r->payload;
  }
  return all;
}

bool macShell::waitClosed(std::chrono::milliseconds timeout) {
  return waitClosedBy([this](std::chrono::milliseconds left) { return recv(left); }, timeout);
}

void macShell::close() { c_->close(); }

}  // namespace kv::test
