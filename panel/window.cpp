#include "panel/window.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/log.h"

namespace kv {
namespace {

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<long> checkPanelAddress(std::string_view addr) {
  auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.substr(0, colon) != "http") return std::nullopt;
  std::string_view rest = addr.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host != "127.0.0.1" || !allDigits(port)) return std::nullopt;
  if (port.empty()) return 0L;
  if (port.size() > 9) return 1000000000L;  // no port of ours; the watcher finds nobody there
  return std::stol(std::string(port));
}

std::string withWindowsLook(std::string_view addr) {
  auto frag = addr.find('#');
  std::string_view fragment = frag == std::string_view::npos ? std::string_view{} : addr.substr(frag);
  std::string_view head = addr.substr(0, frag);
  auto q = head.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view{} : head.substr(q + 1);
  head = head.substr(0, q);

  std::map<std::string, std::vector<std::string>> values;
  eachQuery(query, [&](const std::string& key, const std::string& value) {
    values[key].push_back(value);
    return false;
  });
  values["win"] = {"10"};
  std::string out(head);
  out += '?';
  bool first = true;
  for (auto& [k, vs] : values) {
    for (auto& v : vs) {
      if (!first) out += '&';
      first = false;
      out += urlEncodeQuery(k) + "=" + urlEncodeQuery(v);
    }
  }
  out += fragment;
  return out;
}

std::optional<windowSize> contentSizeFor(unsigned dpi, int workW, int workH) {
  if (dpi <= 96) return std::nullopt;
  long long d = dpi;
  int w = static_cast<int>(std::min<long long>(workW * 9LL / 10, d * 1120 / 96));
  int h = static_cast<int>(std::min<long long>(workH * 85LL / 100, d * 768 / 96));
  if (w <= 0 || h <= 0) return std::nullopt;
  return windowSize{w, h};
}

namespace {

// The theme, light when it cannot be read; the theme is read every 1.5 s, so
// a failure is logged once until another takes its place.
bool themeIsDark(localUIDeps& d, std::string& lastFailure) {
  auto dark = d.system.dark();
  if (dark) return *dark;
  if (dark.error().msg != lastFailure) {
    lastFailure = dark.error().msg;
    logf("panel window: theme: %s", lastFailure.c_str());
  }
  return false;
}

}  // namespace

void runLocalUI(const std::string& addr, localUIDeps& d) {
  auto port = checkPanelAddress(addr);
  if (!port) return;
  panelWindow& win = d.window;
  if (win.raiseExisting()) return;
  if (auto made = win.create(d.userData); !made) {
    logf("panel window: %s", made.error().what().c_str());
    d.system.openBrowser(addr);
    return;
  }
  auto logged = [](const result<void>& r) {
    if (!r) logf("panel window: %s", r.error().what().c_str());
  };
  logged(win.fitToDisplay());
  std::string themeFailed;
  std::atomic<bool> dark = themeIsDark(d, themeFailed);
  logged(win.useDarkCaption(dark));
  logged(win.showAndNavigate(withWindowsLook(addr)));
  std::jthread watcher;
  if (*port > 0)
    watcher = std::jthread([&, p = *port](std::stop_token st) { watchLocalUI(p, dark, d, st, themeFailed); });
  win.runMessageLoop();
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
  win.destroy();
}

void watchLocalUI(long port, std::atomic<bool>& darkNow, localUIDeps& d, std::stop_token stop,
                  std::string themeFailed) {
  ticker tick(d.clock, std::chrono::milliseconds(1500));
  int failed = 0;
  for (;;) {
    if (tick.wait(stop) == ticker::event::stopped) return;
    bool dark = themeIsDark(d, themeFailed);
    if (dark != darkNow) {
      darkNow = dark;
      if (auto r = d.window.useDarkCaption(dark); !r) logf("panel window: %s", r.error().what().c_str());
    }
    if (d.system.agentAnswers(port)) {
      failed = 0;
      continue;
    }
    if (++failed >= 3) {
      d.window.postClose();
      return;
    }
  }
}

bool watchPanelProcess(panelProcess& p, const std::string& addr, const std::function<void(const std::string&)>& browser,
                       Clock& clock, std::chrono::milliseconds grace) {
  using namespace std::chrono;
  const auto deadline = clock.now() + grace;
  bool shown = false;
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - clock.now());
    if (auto code = p.ended(std::clamp(left, milliseconds(0), milliseconds(100)))) {
      if (*code == 0) return false;
      logf("panel window: the window process ended with code 0x%08x; opening the browser", *code);
      browser(addr);
      return true;
    }
    shown = shown || p.windowShown();
    if (clock.now() >= deadline) break;
  }
  if (shown) return false;
  logf("panel window: the window process showed no window in %lld s; opening the browser",
       static_cast<long long>(duration_cast<seconds>(grace).count()));
  p.end();
  browser(addr);
  return true;
}

}  // namespace kv
