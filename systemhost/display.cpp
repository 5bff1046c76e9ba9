#include "systemhost/display.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "base/ascii.h"
#include "base/files.h"
#include "base/log.h"

namespace kv {

namespace {

constexpr std::chrono::milliseconds switchPoll{250};
constexpr int switchPolls = 24;  // 6 s
constexpr std::chrono::milliseconds modePoll{500};
constexpr int modePolls = 30;  // 15 s
constexpr std::chrono::milliseconds settle{800};
constexpr std::size_t layoutMaxBytes = 4096;

bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

void removeFile(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

bool exactly(const std::optional<displayMode>& m, int w, int h) { return m && m->width == w && m->height == h; }

bool sameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// Whether the document's resolution list holds W x H (any indentation,
// any line ends).
bool listHolds(const pugi::xml_node& list, int w, int h) {
  for (auto r : list.children("resolution")) {
    if (r.child("width").text().as_int(-1) == w && r.child("height").text().as_int(-1) == h) return true;
  }
  return false;
}

std::optional<pugi::xml_node> resolutionList(pugi::xml_document& doc) {
  auto n = doc.select_node("//resolutions");
  if (!n) return std::nullopt;
  return n.node();
}

}  // namespace

// ---- The rules.

std::optional<std::size_t> chooseMode(const std::vector<displayMode>& modes, int W, int H, int F) {
  // Sides of up to 2^31 make squares the 64 bits cannot hold: a mode that
  // far off must never come out ahead of a near one by wrapping around.
  __extension__ typedef __int128 wide;
  constexpr wide otherShape = wide(1) << 50;
  wide best = wide(1) << 62;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < modes.size(); i++) {
    const auto& m = modes[i];
    if (m.bits != 32) continue;
    const wide dw = wide(m.width) - W, dh = wide(m.height) - H, df = wide(m.frequency) - F;
    wide score = (dw * dw + dh * dh) * 1000 + (df < 0 ? -df : df);
    if (H > 0 && m.height > 0) {
      const double want = double(W) / H, have = double(m.width) / m.height;
      if (want / have > 1.01 || have / want > 1.01) score += otherShape;
    }
    if (score < best) {
      best = score;
      chosen = i;
    }
  }
  return chosen;
}

std::string vddCommandBytes(std::string_view command) {
  std::string out;
  for (unsigned char c : command) {  // the commands are ASCII
    out.push_back(static_cast<char>(c));
    out.push_back('\0');
  }
  out.append(2, '\0');
  return out;
}

result<std::optional<std::string>> addResolution(std::string_view text, int w, int h) {
  const auto end = text.find("</resolutions>");
  if (end == std::string_view::npos) return fail("vdd settings: no resolutions");
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size())) return fail("vdd settings: not a settings file");
  auto list = resolutionList(doc);
  if (!list) return fail("vdd settings: no resolutions");
  if (listHolds(*list, w, h)) return std::optional<std::string>();
  // Every new size a Mac asks for would otherwise stay in the file for good.
  int entries = 0;
  for (auto r : list->children("resolution")) {
    (void)r;
    entries++;
  }
  if (entries >= vddMaxResolutions)
    return fail(sprintf("vdd settings: the list is full (%d sizes)", vddMaxResolutions));

  const std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string in12(12, ' ');
  std::string block = "    <resolution>" + nl;
  block += in12 + "<width>" + std::to_string(w) + "</width>" + nl;
  block += in12 + "<height>" + std::to_string(h) + "</height>" + nl;
  block += in12 + "<refresh_rate>60</refresh_rate>" + nl;
  block += "        </resolution>" + nl + "    ";
  std::string out(text.substr(0, end));
  out += block;
  out += text.substr(end);

  // The text's first "</resolutions>" must be the list's own end (not one
  // inside a comment), or the entry would land where the driver never reads.
  pugi::xml_document check;
  if (!check.load_buffer(out.data(), out.size())) return fail("vdd settings: not a settings file");
  auto after = resolutionList(check);
  if (!after || !listHolds(*after, w, h)) return fail("vdd settings: not a settings file");
  return std::optional<std::string>(std::move(out));
}

std::optional<int32_t> scaleTarget(int percent, const scaleRange& range) {
  for (std::size_t i = 0; i < std::size(displayScales); i++) {
    if (displayScales[i] != percent) continue;
    return std::clamp<int32_t>(range.minimum + static_cast<int32_t>(i), range.minimum,
                               std::max(range.minimum, range.maximum));
  }
  return std::nullopt;
}

virtualDisplayState findVirtualDisplayIn(const std::vector<displayAdapter>& adapters) {
  virtualDisplayState first;
  for (const auto& a : adapters) {
    if (a.description != vddAdapterName) continue;
    if (a.attached) return {a.name, true, true};
    if (!first.found) first = {a.name, false, true};
  }
  return first;
}

bool physicalAttachedIn(const std::vector<displayAdapter>& adapters) {
  return std::any_of(adapters.begin(), adapters.end(),
                     [](const displayAdapter& a) { return a.attached && a.description != vddAdapterName; });
}

std::string layoutText(const std::vector<std::pair<std::string, displayMode>>& screens) {
  std::string out;
  for (const auto& [name, m] : screens) {
    out += sprintf("%s %d %d %d %d %d\n", name.c_str(), m.x, m.y, m.width, m.height, m.frequency);
  }
  return out;
}

std::vector<std::pair<std::string, displayMode>> parseLayout(std::string_view text) {
  std::vector<std::pair<std::string, displayMode>> out;
  while (!text.empty() && out.size() < 16) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string name(line.substr(0, sp));
    // Only the system's own display names: "\\.\DISPLAY" and digits.
    constexpr std::string_view prefix = "\\\\.\\DISPLAY";
    if (name.size() > 31 || !name.starts_with(prefix) || name.size() == prefix.size() ||
        !std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int v[5];
    std::string_view rest = line.substr(sp + 1);
    bool ok = true;
    for (int& n : v) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc() || n < -65536 || n > 65536) ok = false;
      rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
    }
    if (!ok || v[2] <= 0 || v[3] <= 0) continue;
    out.emplace_back(name,
                     displayMode{.bits = 32, .width = v[2], .height = v[3], .frequency = v[4], .x = v[0], .y = v[1]});
  }
  return out;
}

// ---- The operations.

displayControl::displayControl(deps d) : d_(std::move(d)) {}

std::filesystem::path displayControl::displayMarker() const { return d_.dir / "display-changed"; }
std::filesystem::path displayControl::layoutFile() const { return d_.dir / "display-layout"; }

virtualDisplayState displayControl::findVirtualDisplay() { return findVirtualDisplayIn(d_.sys->adapters()); }
bool displayControl::physicalAttached() { return physicalAttachedIn(d_.sys->adapters()); }

bool displayControl::onVirtualAlone() {
  auto a = d_.sys->adapters();
  return findVirtualDisplayIn(a).attached && !physicalAttachedIn(a);
}

std::optional<displayMode> displayControl::bestMode(const std::string& device, int w, int h, int f) {
  auto modes = d_.sys->modes(device);
  auto i = chooseMode(modes, w, h, f);
  if (!i) return std::nullopt;
  return modes[*i];
}

void displayControl::displaySwitch(const std::string& arg) {
  if (auto r = d_.sys->displaySwitch(arg); !r) logf("display: %s", r.error().msg.c_str());
}

result<void> displayControl::vddCommand(std::string_view command) {
  return d_.sys->writePipe(d_.vddPipe, vddCommandBytes(command));
}

result<void> displayControl::ensureVDDMode(const std::string& device, int w, int h) {
  if (exactly(bestMode(device, w, h, 60), w, h)) return {};
  if (w < vddMinWidth || h < vddMinHeight || w > vddMaxWidth || h > vddMaxHeight) {
    return fail(sprintf("vdd settings: %dx%d is not a size the driver takes", w, h));
  }
  auto text = readFile(d_.vddSettings, vddSettingsMaxBytes);
  if (!text) return fail(text.error());
  auto edited = addResolution(*text, w, h);
  if (!edited) return fail(edited.error());
  if (*edited) {
    if (auto r = writeFileAtomic(d_.vddSettings, **edited, 0644); !r) return r;
  }
  if (auto r = vddCommand("RELOAD_DRIVER"); !r) return r;
  logf("display: added %dx%d to the virtual display, driver reloading", w, h);
  for (int i = 0; i < modePolls; i++) {
    d_.sys->sleep(modePoll);
    auto v = findVirtualDisplay();
    if (v.attached && exactly(bestMode(v.name, w, h, 60), w, h)) return {};
  }
  return fail("new mode did not appear");
}

result<void> displayControl::setDisplayScale(const std::string& device, int percent) {
  auto paths = d_.sys->activePaths();
  if (paths.step != dcPaths::failed::none && !paths.why.msg.empty()) logf("display: %s", paths.why.msg.c_str());
  if (paths.step == dcPaths::failed::sizes) return fail("display config");
  if (paths.step == dcPaths::failed::query) return fail("query display config");
  std::optional<dcSource> src;
  for (const auto& s : paths.sources) {
    auto name = d_.sys->sourceName(s);
    if (!name) logf("display: %s", name.error().msg.c_str());
    if (name && sameNoCase(*name, device)) {
      src = s;
      break;
    }
  }
  if (!src) return fail("display not found");
  auto range = d_.sys->readScale(*src);
  if (!range) {
    logf("display: %s", range.error().msg.c_str());
    return fail("get scale");
  }
  auto target = scaleTarget(percent, *range);
  if (!target) return fail("unsupported scale");
  if (*target != range->current) {
    if (int rc = d_.sys->writeScale(*src, *target); rc != 0) return fail(sprintf("set scale (%d)", rc));
    const auto step = static_cast<std::size_t>(*target - range->minimum);
    logf("display: %s scale set to %d%%", device.c_str(), step < std::size(displayScales) ? displayScales[step] : 0);
  }
  return {};
}

void displayControl::markDisplayChanged() {
  const bool hadMarker = fileExists(displayMarker());
  // The PC's own screens are put back as they stand now: two or more in
  // their places, and a single one too, as on a laptop docked to one
  // monitor that "/internal" alone would leave on its own panel.
  std::vector<std::pair<std::string, displayMode>> screens;
  for (const auto& a : d_.sys->adapters()) {
    if (!a.attached || a.description == vddAdapterName) continue;
    if (auto m = d_.sys->currentMode(a.name)) screens.emplace_back(a.name, *m);
  }
  if (!screens.empty()) {
    if (auto r = writeFileAtomic(layoutFile(), layoutText(screens)); !r) logf("display: %s", r.error().msg.c_str());
  } else if (!hadMarker) {
    removeFile(layoutFile());  // one screen, or a layout from long ago
  }
  if (auto r = writeFilePrivate(displayMarker(), "1"); !r) logf("display: %s", r.error().msg.c_str());
}

bool displayControl::switchBack() {
  displaySwitch("/internal");
  auto layout = readFile(layoutFile(), layoutMaxBytes);
  auto screens = layout ? parseLayout(*layout) : decltype(parseLayout("")){};
  // It is removed once the screens are back: keep what it held.
  if (layout && !layout->empty() && screens.empty()) keepDamagedCopy(layoutFile(), "no screen in it");
  bool placed = false;
  auto place = [&] {
    placed = true;
    int failed = 0;
    for (const auto& [name, m] : screens) {
      if (int rc = d_.sys->placeDisplay(name, m); rc != 0) {
        logf("display: %s not put back (%d)", name.c_str(), rc);
        failed++;
      }
    }
    if (failed < int(screens.size())) {
      if (int rc = d_.sys->applyPlaced(); rc != 0) logf("display: the screens' places not applied (%d)", rc);
    }
  };
  if (screens.size() >= 2) place();
  // A single screen is put back only when the switch did not bring that
  // one: on most PCs it does, and the arrangement is left to Windows.
  auto singleMissing = [&] {
    if (placed || screens.size() != 1) return false;
    for (const auto& a : d_.sys->adapters()) {
      if (a.name == screens[0].first) return !a.attached;
    }
    return true;
  };
  for (int i = 0; i <= switchPolls; i++) {
    if (physicalAttached()) {
      if (singleMissing()) place();
      removeFile(displayMarker());
      removeFile(layoutFile());
      return true;
    }
    if (i < switchPolls) d_.sys->sleep(switchPoll);
  }
  if (singleMissing()) {
    place();
    if (physicalAttached()) {
      removeFile(displayMarker());
      removeFile(layoutFile());
      return true;
    }
  }
  logf("display: the PC's own screen is not back yet; trying again at the next start");
  return false;
}

result<void> displayControl::enterVirtualDisplay(int w, int h, int f, const std::function<int()>& requestedScale) {
  std::lock_guard lk(displayMu_);
  if (d_.around->preferLocal()) return {};
  auto v = findVirtualDisplay();
  if (!v.found) return fail("no virtual display");
  markDisplayChanged();

  bool switched = false;
  auto adapters = d_.sys->adapters();
  if (!(v.attached && !physicalAttachedIn(adapters))) {
    const bool wasAttached = v.attached;
    displaySwitch("/external");
    switched = true;
    bool alone = false;
    for (int i = 0; i < switchPolls && !alone; i++) {
      d_.sys->sleep(switchPoll);
      adapters = d_.sys->adapters();
      auto now = findVirtualDisplayIn(adapters);
      if (now.attached && !physicalAttachedIn(adapters)) {
        v.name = now.name;
        alone = true;
      }
    }
    if (!wasAttached && !alone) {
      switchBack();
      return fail("couldn’t switch to the virtual display");
    }
  }

  if (auto r = ensureVDDMode(v.name, w, h); !r) logf("display: %dx%d not added: %s", w, h, r.error().msg.c_str());

  if (auto now = findVirtualDisplay(); now.attached) v.name = now.name;
  auto mode = bestMode(v.name, w, h, f);
  if (!mode) return fail("no suitable resolution on the virtual display");

  bool changed = false;
  auto cur = d_.sys->currentMode(v.name);
  if (!cur || cur->width != mode->width || cur->height != mode->height || cur->frequency != mode->frequency) {
    if (int rc = d_.sys->changeMode(v.name, *mode); rc != 0) {
      logf("display: mode %dx%d refused (%d)", mode->width, mode->height, rc);
    } else {
      logf("display: virtual display at %dx%d@%d", mode->width, mode->height, mode->frequency);
      changed = true;
    }
  }

  if (int scale = requestedScale ? requestedScale() : 0; scale > 0) {
    if (auto r = setDisplayScale(v.name, scale); !r) logf("display: scale %d%%: %s", scale, r.error().msg.c_str());
  }
  if (switched || changed) d_.sys->sleep(settle);
  return {};
}

result<void> displayControl::enterMirror() {
  std::lock_guard lk(displayMu_);
  markDisplayChanged();
  displaySwitch("/clone");
  for (int i = 0; i < switchPolls; i++) {
    d_.sys->sleep(switchPoll);
    if (physicalAttached()) {
      d_.sys->sleep(settle);
      logf("display: mirroring onto the PC's own screen");
      return {};
    }
  }
  return fail("couldn’t turn on mirroring");
}

void displayControl::leaveVirtualDisplay() {
  std::lock_guard lk(displayMu_);
  auto v = findVirtualDisplay();
  if (!(v.found && v.attached) && !fileExists(displayMarker())) return;
  if (switchBack()) logf("display: back on the PC's own screen");
}

void displayControl::updateWindowCursor(int windowModeSessions) {
  std::lock_guard lk(cursorMu_);
  const bool wanted = windowModeSessions > 0 && onVirtualAlone();
  if (wanted == cursorsBlank_) return;
  cursorsBlank_ = wanted;
  if (wanted) {
    hideSystemCursors();
  } else {
    reloadCursors();
  }
}

void displayControl::hideSystemCursors() {
  static constexpr uint32_t ids[] = {32512, 32513, 32514, 32515, 32516, 32642, 32643,
                                     32644, 32645, 32646, 32648, 32649, 32650, 32651};
  // One line for the first cursor that could not be replaced: the rest
  // usually fail the same way.
  bool logged = false;
  for (uint32_t id : ids) {
    auto r = d_.sys->setBlankCursor(id);
    if (!r && !logged) {
      logf("display: blank cursor %u: %s", id, r.error().msg.c_str());
      logged = true;
    }
  }
}

void displayControl::reloadCursors() {
  if (auto r = d_.sys->reloadCursors(); !r) logf("display: %s", r.error().msg.c_str());
}

void displayControl::restoreDisplayAtStart() {
  reloadCursors();
  d_.around->restoreTaskbar();
  d_.around->restoreTopmost();
  if (!onVirtualAlone() && !fileExists(displayMarker())) return;
  if (switchBack()) logf("display: restored the PC's own screen at start-up");
}

}  // namespace kv
