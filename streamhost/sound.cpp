#include "streamhost/sound.h"

#include <cmath>
#include <cstring>
#include <map>

#include "base/log.h"
#include "streamhost/framing.h"
#include "streamhost/session.h"

namespace kv {

bool mixFormatUsable(const mixFormat& f) { return f.channels != 0 && f.block != 0 && (f.bits == 32 || f.bits == 16); }

namespace {

int16_t sampleAt(const mixFormat& f, const char* p) {
  if (f.bits == 32) {
    float v;
    std::memcpy(&v, p, 4);
    if (std::isnan(v)) return 0;
    v = std::fmax(-1.0f, std::fmin(1.0f, v));
    return static_cast<int16_t>(v * 32767.0f);
  }
  return static_cast<int16_t>(uint16_t(uint8_t(p[0])) | uint16_t(uint8_t(p[1])) << 8);
}

}  // namespace

std::string stereo16(const mixFormat& f, std::string_view packet) {
  if (!mixFormatUsable(f)) return {};
  const size_t sampleBytes = size_t(f.bits / 8);
  const size_t right = f.channels >= 2 ? size_t(f.block / f.channels) : 0;
  const size_t frames = packet.size() / size_t(f.block);
  // A right channel offset past the frame (an odd layout) reads as the left.
  const size_t rightAt = right + sampleBytes <= size_t(f.block) ? right : 0;
  std::string out(frames * 4, '\0');
  for (size_t i = 0; i < frames; i++) {
    const char* frame = packet.data() + i * size_t(f.block);
    for (int ch = 0; ch < 2; ch++) {
      const int16_t v = sampleAt(f, frame + (ch ? rightAt : 0));
      out[i * 4 + ch * 2] = static_cast<char>(uint16_t(v) & 0xFF);
      out[i * 4 + ch * 2 + 1] = static_cast<char>(uint16_t(v) >> 8);
    }
  }
  return out;
}

std::string soundFormatPayload(uint32_t rate) {
  std::string p;
  putBE32(p, rate);
  p += char(2);
  return p;
}

bool audioGate::pass(std::string_view samples, uint32_t rate) {
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    const int16_t v = static_cast<int16_t>(uint16_t(uint8_t(samples[i])) | uint16_t(uint8_t(samples[i + 1])) << 8);
    if (v < -2 || v > 2) {
      silent = 0;
      return true;
    }
  }
  silent += samples.size() / 4;
  return silent <= rate / 4;
}

uint32_t processTreeRoot(const std::vector<soundProcess>& procs, std::string_view match, const exeMatchFn& matches) {
  std::map<uint32_t, const std::string*> names;
  std::map<uint32_t, int> children;
  for (const auto& p : procs) {
    names[p.pid] = &p.exe;
    children[p.parent]++;
  }
  uint32_t best = 0;
  int bestKids = -1;
  static const std::string none;
  for (const auto& p : procs) {
    auto parent = names.find(p.parent);
    const std::string& parentName = parent == names.end() ? none : *parent->second;
    if (!matches(p.exe, match) || matches(parentName, match)) continue;
    auto k = children.find(p.pid);
    const int kids = k == children.end() ? 0 : k->second;
    if (kids > bestKids) {
      best = p.pid;
      bestKids = kids;
    }
  }
  return best;
}

pcSound::pcSound(soundNeeds& needs, soundSystem& sys, Clock& clock, soundTimings t)
    : needs_(needs), sys_(sys), clock_(clock), t_(t) {}

void pcSound::audio(std::shared_ptr<streamSession> s, const std::string& match) {
  soundOut out{s->done.token(), [&s](char type, std::string payload) { s->send(frame(type, payload)); },
               [this, &s] { return needs_.ownsAudio(s); }};
  run(out, match);
}

void pcSound::run(const soundOut& out, const std::string& match) {
  if (match.starts_with("explorer") || !sys_.present()) return;
  bool perProgram = !match.empty() && match != "*";
  while (!out.done.stop_requested()) {
    result<void> r;
    if (perProgram) {
      r = processAudioOnce(out, match);
      if (!r && r.error() == errProcessLoopbackUnsupported) {
        logLine("stream: per-program sound not available, sending the whole PC's");
        perProgram = false;
      }
    } else {
      r = audioOnce(out);
    }
    if (out.done.stop_requested()) return;
    if (!r && r.error() != errProgramNotRunning) logf("stream: audio: %s", r.error().msg.c_str());
    if (!clock_.sleepFor(t_.retry, out.done)) return;
  }
}

result<void> pcSound::audioOnce(const soundOut& out) {
  mixFormat f;
  auto cap = sys_.wholePC(f);
  if (!cap) return fail(cap.error());
  logf("stream: audio capturing (%u Hz, %d channels, %d bit)", f.rate, f.channels, f.bits);
  out.send('S', soundFormatPayload(f.rate));
  audioGate gate;
  while (clock_.sleepFor(t_.poll, out.done)) {
    for (;;) {
      auto p = (*cap)->next();
      if (!p) return fail(p.error());
      if (!*p) break;
      if ((*p)->data.empty()) continue;
      std::string samples = stereo16(f, (*p)->data);
      // Only the sound owner sends; the others keep capturing.
      if (out.ownsAudio() && gate.pass(samples, f.rate)) out.send('A', std::move(samples));
    }
  }
  return {};
}

result<void> pcSound::processAudioOnce(const soundOut& out, const std::string& match) {
  auto matches = [this](std::string_view exe, std::string_view m) { return needs_.matchesAny(exe, m); };
  const uint32_t pid = processTreeRoot(sys_.processes(), match, matches);
  if (pid == 0) return fail(errProgramNotRunning);
  auto cap = sys_.program(pid, out.done);
  if (!cap) return fail(cap.error());
  if (!*cap) return {};
  logf("stream: audio of %s (pid %u) only", match.c_str(), pid);
  out.send('S', soundFormatPayload(48000));
  audioGate gate;
  auto checkedAt = clock_.now();
  while (!out.done.stop_requested()) {
    (*cap)->waitData(t_.eventWait);
    if (clock_.now() - checkedAt > t_.programCheck) {
      checkedAt = clock_.now();
      if (processTreeRoot(sys_.processes(), match, matches) != pid) return fail("program restarted");
    }
    for (;;) {
      auto p = (*cap)->next();
      if (!p) return fail(p.error());
      if (!*p) break;
      if (!(*p)->data.empty() && gate.pass((*p)->data, 48000)) out.send('A', std::move((*p)->data));
    }
  }
  return {};
}

}  // namespace kv
