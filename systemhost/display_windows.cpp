// The displays through Win32: adapters and modes (EnumDisplayDevicesW,
// EnumDisplaySettingsW, ChangeDisplaySettingsExW), the display
// configuration's sources and their scale (QueryDisplayConfig and the
// device-info requests), DisplaySwitch, the driver's pipe and the cursors.
#include <winsock2.h>
#include <windows.h>

#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "base/winutil.h"
#include "systemhost/displaysystem.h"

namespace kv {

namespace {

constexpr int maxAdapters = 64;

// The display configuration's calls answer with the system's code itself.
Error stepErr(std::string_view step, LONG rc) {
  return Error(std::string(step) + ": " + winErr(static_cast<DWORD>(rc)));
}

// The scale requests of the display configuration: the header with the
// minimum, current and maximum steps (type -3), and with one step (-4).
struct dcScaleRead {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  int32_t minimum, current, maximum;
};
struct dcScaleWrite {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  int32_t scale;
};
static_assert(sizeof(dcScaleRead) == 32 && sizeof(dcScaleWrite) == 24);
static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
static_assert(sizeof(DISPLAY_DEVICEW) == 840 && sizeof(DEVMODEW) == 220);

DISPLAYCONFIG_DEVICE_INFO_HEADER headerFor(const dcSource& s, int32_t type, uint32_t size) {
  DISPLAYCONFIG_DEVICE_INFO_HEADER h{};
  h.type = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(type);
  h.size = size;
  h.adapterId.LowPart = s.adapterLow;
  h.adapterId.HighPart = s.adapterHigh;
  h.id = s.id;
  return h;
}

DEVMODEW devModeOf(const displayMode& m, DWORD fields) {
  DEVMODEW dm{};
  dm.dmSize = sizeof dm;
  dm.dmFields = fields;
  dm.dmPelsWidth = static_cast<DWORD>(m.width);
  dm.dmPelsHeight = static_cast<DWORD>(m.height);
  dm.dmDisplayFrequency = static_cast<DWORD>(m.frequency);
  dm.dmPosition.x = m.x;
  dm.dmPosition.y = m.y;
  return dm;
}

displayMode modeOf(const DEVMODEW& dm) {
  return displayMode{.bits = static_cast<int>(dm.dmBitsPerPel),
                     .width = static_cast<int>(dm.dmPelsWidth),
                     .height = static_cast<int>(dm.dmPelsHeight),
                     .frequency = static_cast<int>(dm.dmDisplayFrequency),
                     .x = dm.dmPosition.x,
                     .y = dm.dmPosition.y};
}

class win32Displays final : public displaySystem {
 public:
  std::vector<displayAdapter> adapters() override {
    std::vector<displayAdapter> out;
    for (DWORD i = 0; i < maxAdapters; i++) {
      DISPLAY_DEVICEW dd{};
      dd.cb = sizeof dd;
      if (!::EnumDisplayDevicesW(nullptr, i, &dd, 0)) break;
      out.push_back({narrow(dd.DeviceName), narrow(dd.DeviceString), (dd.StateFlags & 1) != 0});
    }
    return out;
  }

  std::vector<displayMode> modes(const std::string& device) override {
    std::vector<displayMode> out;
    const std::wstring name = widen(device);
    for (DWORD i = 0;; i++) {
      DEVMODEW dm{};
      dm.dmSize = sizeof dm;
      if (!::EnumDisplaySettingsW(name.c_str(), i, &dm)) break;
      out.push_back(modeOf(dm));
    }
    return out;
  }

  std::optional<displayMode> currentMode(const std::string& device) override {
    DEVMODEW dm{};
    dm.dmSize = sizeof dm;
    if (!::EnumDisplaySettingsW(widen(device).c_str(), ENUM_CURRENT_SETTINGS, &dm)) return std::nullopt;
    return modeOf(dm);
  }

  int changeMode(const std::string& device, const displayMode& m) override {
    DEVMODEW dm = devModeOf(m, DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY);
    return ::ChangeDisplaySettingsExW(widen(device).c_str(), &dm, nullptr, CDS_UPDATEREGISTRY, nullptr);
  }

  int placeDisplay(const std::string& device, const displayMode& m) override {
    DEVMODEW dm = devModeOf(m, DM_POSITION | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY);
    return ::ChangeDisplaySettingsExW(widen(device).c_str(), &dm, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr);
  }

  int applyPlaced() override { return ::ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr); }

  dcPaths activePaths() override {
    dcPaths out;
    UINT32 nPaths = 0, nModes = 0;
    if (LONG rc = ::GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &nPaths, &nModes); rc != ERROR_SUCCESS) {
      out.step = dcPaths::failed::sizes;
      out.why = stepErr("GetDisplayConfigBufferSizes", rc);
      return out;
    }
    if (nPaths == 0) {
      out.step = dcPaths::failed::sizes;
      return out;
    }
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(nPaths);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(nModes);
    if (LONG rc = ::QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &nPaths, paths.data(), &nModes, modes.data(), nullptr);
        rc != ERROR_SUCCESS) {
      out.step = dcPaths::failed::query;
      out.why = stepErr("QueryDisplayConfig", rc);
      return out;
    }
    paths.resize(nPaths);
    for (const auto& p : paths) {
      out.sources.push_back({p.sourceInfo.adapterId.LowPart, p.sourceInfo.adapterId.HighPart, p.sourceInfo.id});
    }
    return out;
  }

  result<std::string> sourceName(const dcSource& s) override {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME n{};
    n.header = headerFor(s, DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, sizeof n);
    if (LONG rc = ::DisplayConfigGetDeviceInfo(&n.header); rc != ERROR_SUCCESS)
      return fail(stepErr("DisplayConfigGetDeviceInfo source name", rc));
    return narrow(n.viewGdiDeviceName);
  }

  result<scaleRange> readScale(const dcSource& s) override {
    dcScaleRead r{};
    r.header = headerFor(s, -3, sizeof r);
    if (LONG rc = ::DisplayConfigGetDeviceInfo(&r.header); rc != ERROR_SUCCESS)
      return fail(stepErr("DisplayConfigGetDeviceInfo scale", rc));
    return scaleRange{r.minimum, r.current, r.maximum};
  }

  int writeScale(const dcSource& s, int32_t relative) override {
    dcScaleWrite w{};
    w.header = headerFor(s, -4, sizeof w);
    w.scale = relative;
    return static_cast<int>(::DisplayConfigSetDeviceInfo(&w.header));
  }

  result<void> displaySwitch(const std::string& arg) override {
    processSpec p;
    p.exe = system32Path("DisplaySwitch.exe");
    p.args = {arg};
    p.captureOutput = false;
    // The switch ends within seconds; a hung one must not hold the display
    // lock for ever. Its exit code tells nothing: the arrangement is looked
    // at. Only a switch that could not run (or hung) is a failure.
    auto r = runProcess(p, std::chrono::seconds(30));
    if (!r) return fail(wrapErr("DisplaySwitch " + arg, r.error()));
    return {};
  }

  result<void> writePipe(const std::string& pipe, std::string_view bytes) override {
    uniqueHandle h(
        ::CreateFileW(widen(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) return fail(lastErr("open " + pipe));
    DWORD wrote = 0;
    if (!::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr)) {
      return fail(lastErr("write " + pipe));
    }
    if (wrote != bytes.size()) return fail("write " + pipe + ": short write");
    return {};
  }

  result<void> reloadCursors() override {
    if (!::SystemParametersInfoW(SPI_SETCURSORS, 0, nullptr, 0))
      return fail(lastErr("SystemParametersInfo SETCURSORS"));
    return {};
  }

  result<void> setBlankCursor(uint32_t id) override {
    BYTE andPlane[128], xorPlane[128];
    std::fill(std::begin(andPlane), std::end(andPlane), BYTE(0xFF));
    std::fill(std::begin(xorPlane), std::end(xorPlane), BYTE(0x00));
    uniqueCursor c(::CreateCursor(::GetModuleHandleW(nullptr), 0, 0, 32, 32, andPlane, xorPlane));
    if (!c) return fail(lastErr("CreateCursor"));
    // On success the system owns the cursor and destroys it itself.
    if (!::SetSystemCursor(c.get(), id)) return fail(lastErr("SetSystemCursor"));
    (void)c.release();
    return {};
  }

  void monitorsOn() override { ::PostMessageW(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, -1); }

  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::shared_ptr<displaySystem> systemDisplaySystem() { return std::make_shared<win32Displays>(); }

}  // namespace kv
