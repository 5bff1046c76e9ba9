// The PC's metrics, per-process GPU counters, app closing and speaker on
// Win32. Libraries few processes load (pdh) are reached at run time.
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <pdh.h>
#include <pdhmsg.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winioctl.h>
#include <mmdeviceapi.h>
#include <endpointvolume.h>

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/winutil.h"
#include "panel/resources.h"

namespace kv {

namespace {

uint64_t fileTime64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

// FILETIME of 1970-01-01 in 100 ns units.
constexpr uint64_t unixEpochFT = 116444736000000000ULL;

int64_t unixMs(const FILETIME& ft) {
  uint64_t v = fileTime64(ft);
  if (v <= unixEpochFT) return 0;
  return static_cast<int64_t>((v - unixEpochFT) / 10000);
}

std::string lowerName(std::wstring_view w) {
  std::wstring s(w);
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return narrow(s);
}

// A missing key or value is none; any other answer is the step that failed.
Error regErr(const wchar_t* name, LONG rc) {
  return Error("RegGetValue " + narrow(name) + ": " + winErr(static_cast<DWORD>(rc)));
}

result<std::optional<std::wstring>> regString(HKEY root, const wchar_t* path, const wchar_t* name) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  LONG rc = ::RegGetValueW(root, path, name, RRF_RT_REG_SZ, nullptr, buf, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(regErr(name, rc));
  return std::optional<std::wstring>(buf);
}

result<std::optional<DWORD>> regDword(HKEY root, const wchar_t* path, const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  LONG rc = ::RegGetValueW(root, path, name, RRF_RT_REG_DWORD, nullptr, &v, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) return fail(regErr(name, rc));
  return std::optional<DWORD>(v);
}

// The layout NtQuerySystemInformation fills for each logical processor.
struct processorTimes {
  LARGE_INTEGER idle, kernel, user, dpc, interrupt;
  ULONG interruptCount;
};

struct busyTotal {
  uint64_t busy = 0, total = 0;
};

double loadSince(const busyTotal& prev, const busyTotal& cur) {
  uint64_t dt = cur.total - prev.total;
  if (cur.total < prev.total || dt == 0) return 0;
  return std::clamp(100.0 * static_cast<double>(cur.busy - prev.busy) / static_cast<double>(dt), 0.0, 100.0);
}

class winMetrics final : public metricsSource {
 public:
  result<std::vector<double>> cpuPercent(bool perCore) override {
    std::lock_guard lk(mu_);
    return perCore ? perCoreLoad() : totalLoad();
  }

  result<memInfo> memory() override {
    MEMORYSTATUSEX ms{};
    ms.dwLength = sizeof ms;
    if (!::GlobalMemoryStatusEx(&ms)) return fail(lastErr("GlobalMemoryStatusEx"));
    memInfo m;
    m.total = ms.ullTotalPhys;
    m.available = ms.ullAvailPhys;
    m.used = m.total - m.available;
    m.usedPercent = m.total ? 100.0 * static_cast<double>(m.used) / static_cast<double>(m.total) : 0;
    // A failure here shows in swap(), which asks the same.
    PERFORMANCE_INFORMATION pi{};
    if (::K32GetPerformanceInfo(&pi, sizeof pi)) m.cached = static_cast<uint64_t>(pi.SystemCache) * pi.PageSize;
    return m;
  }

  result<swapInfo> swap() override {
    PERFORMANCE_INFORMATION pi{};
    if (!::K32GetPerformanceInfo(&pi, sizeof pi)) return fail(lastErr("GetPerformanceInfo"));
    // The page files are what the commit limit holds beyond physical memory.
    uint64_t page = pi.PageSize;
    uint64_t limit = static_cast<uint64_t>(pi.CommitLimit) * page;
    uint64_t phys = static_cast<uint64_t>(pi.PhysicalTotal) * page;
    uint64_t commit = static_cast<uint64_t>(pi.CommitTotal) * page;
    uint64_t inRAM = static_cast<uint64_t>(pi.PhysicalTotal - pi.PhysicalAvailable) * page;
    swapInfo s;
    s.total = limit > phys ? limit - phys : 0;
    s.used = std::min(s.total, commit > inRAM ? commit - inRAM : 0);
    return s;
  }

  std::optional<hostInfo> host() override {
    hostInfo h;
    const wchar_t* cv = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // Read once; without the name the platform is plain "Windows".
    auto product = regString(HKEY_LOCAL_MACHINE, cv, L"ProductName");
    if (!product) notes_.note("system name", product.error());
    h.platform = product && *product ? narrow(**product) : "Windows";
    if (!h.platform.starts_with("Microsoft")) h.platform = "Microsoft " + h.platform;
    using rtlFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto rtl = reinterpret_cast<rtlFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    if (rtl && rtl(&vi) == 0)
      h.version = std::to_string(vi.dwMajorVersion) + "." + std::to_string(vi.dwMinorVersion) + "." +
                  std::to_string(vi.dwBuildNumber) + " Build " + std::to_string(vi.dwBuildNumber);
    wchar_t name[256];
    DWORD n = 256;
    if (::GetComputerNameExW(ComputerNameDnsHostname, name, &n)) h.hostname = narrow(std::wstring_view(name, n));
    return h;
  }

  std::optional<uint64_t> uptime() override { return ::GetTickCount64() / 1000; }

  result<int> physicalCores() override {
    DWORD len = 0;
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &len);
    if (len == 0) return fail(lastErr("GetLogicalProcessorInformationEx"));
    std::vector<unsigned char> buf(len);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data());
    if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, info, &len))
      return fail(lastErr("GetLogicalProcessorInformationEx"));
    int cores = 0;
    for (DWORD off = 0; off < len;) {
      auto* e = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data() + off);
      if (e->Size == 0) break;
      if (e->Relationship == RelationProcessorCore) cores++;
      off += e->Size;
    }
    return cores;
  }

  int logicalCount() override { return static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)); }

  result<std::optional<cpuInfo>> cpu() override {
    const wchar_t* key = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    auto name = regString(HKEY_LOCAL_MACHINE, key, L"ProcessorNameString");
    if (!name) return fail(name.error());
    if (!*name) return std::nullopt;
    auto mhz = regDword(HKEY_LOCAL_MACHINE, key, L"~MHz");
    if (!mhz) return fail(mhz.error());
    cpuInfo c;
    c.model = narrow(**name);
    if (*mhz) c.mhz = **mhz;
    return std::optional<cpuInfo>(c);
  }

  result<diskSpace> usage(const std::string& path) override {
    ULARGE_INTEGER avail{}, total{}, totalFree{};
    if (!::GetDiskFreeSpaceExW(widen(path).c_str(), &avail, &total, &totalFree))
      return fail(lastErr("GetDiskFreeSpaceEx " + path));
    diskSpace d;
    d.total = total.QuadPart;
    d.free = avail.QuadPart;
    uint64_t used = total.QuadPart - totalFree.QuadPart;
    d.usedPercent = d.total ? 100.0 * static_cast<double>(used) / static_cast<double>(d.total) : 0;
    return d;
  }

  result<netCounters> network() override {
    MIB_IF_TABLE2* table = nullptr;
    if (DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR || !table)
      return fail("GetIfTable2: " + winErr(rc != NO_ERROR ? rc : ERROR_INVALID_DATA));
    scopeExit freeTable([&] { ::FreeMibTable(table); });
    netCounters n;
    for (ULONG i = 0; i < table->NumEntries; i++) {
      auto& row = table->Table[i];
      // Filter layers repeat their adapter's counts; the loopback counts nothing real.
      if (row.InterfaceAndOperStatusFlags.FilterInterface || row.Type == IF_TYPE_SOFTWARE_LOOPBACK) continue;
      n.sent += row.OutOctets;
      n.recv += row.InOctets;
    }
    return n;
  }

  std::optional<std::map<std::string, diskCounters>> diskIO() override {
    std::map<std::string, diskCounters> out;
    DWORD drives = ::GetLogicalDrives();
    for (int i = 0; i < 26; i++) {
      if (!(drives & (1u << i))) continue;
      std::wstring root = std::wstring(1, static_cast<wchar_t>(L'A' + i)) + L":\\";
      if (::GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
      std::wstring dev = L"\\\\.\\" + root.substr(0, 2);
      std::string name = narrow(root.substr(0, 2));
      uniqueHandle h(
          ::CreateFileW(dev.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
      if (!h) {
        notes_.note("disk counts " + name.substr(0, 1), lastErr("CreateFile " + narrow(dev)));
        continue;
      }
      DISK_PERFORMANCE perf{};
      DWORD got = 0;
      if (!::DeviceIoControl(h.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof perf, &got, nullptr)) {
        // A volume that keeps no performance counts has none to give.
        DWORD e = ::GetLastError();
        if (e != ERROR_INVALID_FUNCTION && e != ERROR_NOT_SUPPORTED)
          notes_.note("disk counts " + name.substr(0, 1), Error("IOCTL_DISK_PERFORMANCE " + name + ": " + winErr(e)));
        continue;
      }
      out[name] = diskCounters{static_cast<uint64_t>(perf.BytesRead.QuadPart),
                               static_cast<uint64_t>(perf.BytesWritten.QuadPart)};
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  result<std::vector<procInfo>> processes() override {
    std::vector<procInfo> out;
    uniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return fail(lastErr("CreateToolhelp32Snapshot"));
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe)) {
      procInfo p;
      p.pid = static_cast<int32_t>(pe.th32ProcessID);
      p.name = narrow(std::wstring_view(pe.szExeFile));
      uniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
      if (h) {
        FILETIME made, ended, kernel, user;
        if (::GetProcessTimes(h.get(), &made, &ended, &kernel, &user)) {
          p.createMs = unixMs(made);
          p.userSec = static_cast<double>(fileTime64(user)) / 1e7;
          p.systemSec = static_cast<double>(fileTime64(kernel)) / 1e7;
        }
        PROCESS_MEMORY_COUNTERS mc{};
        if (::K32GetProcessMemoryInfo(h.get(), &mc, sizeof mc)) p.rss = mc.WorkingSetSize;
        IO_COUNTERS io{};
        if (::GetProcessIoCounters(h.get(), &io)) {
          p.readBytes = io.ReadTransferCount;
          p.writeBytes = io.WriteTransferCount;
        }
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  result<int> totalThreads() override {
    uniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return fail(lastErr("CreateToolhelp32Snapshot"));
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    int n = 0;
    for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe))
      n += static_cast<int>(pe.cntThreads);
    return n;
  }

  std::optional<batteryState> battery() override {
    SYSTEM_POWER_STATUS s{};
    BOOL ok = ::GetSystemPowerStatus(&s);
    if (!ok) notes_.note("battery", lastErr("GetSystemPowerStatus"));
    return batteryFrom(ok != FALSE, s.BatteryFlag, s.BatteryLifePercent, s.ACLineStatus);
  }

  std::string systemDrivePath() override {
    std::string d = envOr("SystemDrive");
    return (d.empty() ? std::string("C:") : d) + "\\";
  }

 private:
  result<std::vector<double>> totalLoad() {
    FILETIME idle, kernel, user;
    if (!::GetSystemTimes(&idle, &kernel, &user)) return fail(lastErr("GetSystemTimes"));
    // Kernel time includes the idle time.
    busyTotal cur{fileTime64(kernel) + fileTime64(user) - fileTime64(idle), fileTime64(kernel) + fileTime64(user)};
    double v = loadSince(prevTotal_, cur);
    prevTotal_ = cur;
    return std::vector<double>{v};
  }

  result<std::vector<double>> perCoreLoad() {
    using queryFn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
    static auto query = reinterpret_cast<queryFn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return fail("NtQuerySystemInformation: not in ntdll.dll");
    int n = std::max(1, logicalCount());
    std::vector<processorTimes> t(static_cast<size_t>(n));
    ULONG got = 0;
    constexpr int processorPerformanceClass = 8;
    LONG status =
        query(processorPerformanceClass, t.data(), static_cast<ULONG>(t.size() * sizeof(processorTimes)), &got);
    if (status != 0) return fail(hrErr("NtQuerySystemInformation", static_cast<uint32_t>(status)));
    t.resize(got / sizeof(processorTimes));
    std::vector<double> out;
    std::vector<busyTotal> cur;
    for (size_t i = 0; i < t.size(); i++) {
      uint64_t total = static_cast<uint64_t>(t[i].kernel.QuadPart + t[i].user.QuadPart);
      busyTotal b{total - static_cast<uint64_t>(t[i].idle.QuadPart), total};
      out.push_back(loadSince(i < prevCores_.size() ? prevCores_[i] : busyTotal{}, b));
      cur.push_back(b);
    }
    prevCores_ = std::move(cur);
    return out;
  }

  std::mutex mu_;
  // Failures the answers cannot carry, logged once per cause.
  onceLog notes_{"device status: "};
  busyTotal prevTotal_;
  std::vector<busyTotal> prevCores_;
};

// ---- GPU engine counters through pdh.dll.

class winGPUCounters final : public gpuCounterSource {
 public:
  explicit winGPUCounters(std::wstring path) : path_(std::move(path)) {}
  ~winGPUCounters() override {
    if (query_ && close_) close_(query_);
  }

  result<std::optional<std::vector<gpuCounterValue>>> collect() override {
    using values = std::optional<std::vector<gpuCounterValue>>;
    std::lock_guard lk(mu_);
    if (!counter_) {
      auto opened = open();
      if (!opened) return fail(opened.error());
      if (*opened) collect_(query_);
      return values{};
    }
    if (LONG rc = collect_(query_); rc != ERROR_SUCCESS) {
      if (noData(rc)) return values{};
      return fail(hrErr("PdhCollectQueryData", static_cast<uint32_t>(rc)));
    }
    DWORD size = 0, count = 0;
    LONG rc = getArray_(counter_, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &size, &count, nullptr);
    if (static_cast<DWORD>(rc) != static_cast<DWORD>(PDH_MORE_DATA) || size == 0) {
      if (rc == ERROR_SUCCESS || noData(rc)) return values{};
      return fail(hrErr("PdhGetFormattedCounterArray", static_cast<uint32_t>(rc)));
    }
    std::vector<unsigned char> buf(size);
    auto* items = reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buf.data());
    rc = getArray_(counter_, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, &size, &count, items);
    if (rc != ERROR_SUCCESS) {
      if (noData(rc)) return values{};
      return fail(hrErr("PdhGetFormattedCounterArray", static_cast<uint32_t>(rc)));
    }
    std::vector<gpuCounterValue> out;
    for (DWORD i = 0; i < count; i++) {
      gpuCounterValue v;
      v.good = items[i].FmtValue.CStatus == PDH_CSTATUS_VALID_DATA || items[i].FmtValue.CStatus == PDH_CSTATUS_NEW_DATA;
      v.value = items[i].FmtValue.doubleValue;
      if (items[i].szName) v.instance = narrow(std::wstring_view(items[i].szName, wcsnlen(items[i].szName, 512)));
      out.push_back(std::move(v));
    }
    return values(std::move(out));
  }

 private:
  using openFn = LONG(WINAPI*)(LPCWSTR, DWORD_PTR, PDH_HQUERY*);
  using addFn = LONG(WINAPI*)(PDH_HQUERY, LPCWSTR, DWORD_PTR, PDH_HCOUNTER*);
  using collectFn = LONG(WINAPI*)(PDH_HQUERY);
  using closeFn = LONG(WINAPI*)(PDH_HQUERY);
  using arrayFn = LONG(WINAPI*)(PDH_HCOUNTER, DWORD, LPDWORD, LPDWORD, PPDH_FMT_COUNTERVALUE_ITEM_W);

  // A counter with no instances yet (no process has used the GPU) has no data.
  static bool noData(LONG rc) {
    auto c = static_cast<DWORD>(rc);
    return c == PDH_NO_DATA || c == PDH_CSTATUS_INVALID_DATA;
  }

  // True once the counter is in the query; false when this PC has no such
  // counter object (no GPU engines to count) or no pdh.dll.
  result<bool> open() {
    if (!lib_) {
      lib_.reset(systemLibrary(L"pdh.dll"));
      if (!lib_) {
        if (::GetLastError() == ERROR_MOD_NOT_FOUND) return false;
        return fail(lastErr("LoadLibrary pdh.dll"));
      }
    }
    auto sym = [&](const char* n) { return reinterpret_cast<void*>(::GetProcAddress(lib_.get(), n)); };
    auto openQ = reinterpret_cast<openFn>(sym("PdhOpenQueryW"));
    auto add = reinterpret_cast<addFn>(sym("PdhAddEnglishCounterW"));
    collect_ = reinterpret_cast<collectFn>(sym("PdhCollectQueryData"));
    close_ = reinterpret_cast<closeFn>(sym("PdhCloseQuery"));
    getArray_ = reinterpret_cast<arrayFn>(sym("PdhGetFormattedCounterArrayW"));
    if (!openQ || !add || !collect_ || !close_ || !getArray_) return fail(lastErr("pdh.dll exports"));
    if (!query_) {
      if (LONG rc = openQ(nullptr, 0, &query_); rc != ERROR_SUCCESS) {
        query_ = nullptr;
        return fail(hrErr("PdhOpenQuery", static_cast<uint32_t>(rc)));
      }
    }
    if (LONG rc = add(query_, path_.c_str(), 0, &counter_); rc != ERROR_SUCCESS) {
      counter_ = nullptr;
      if (static_cast<DWORD>(rc) == PDH_CSTATUS_NO_OBJECT) return false;
      return fail(hrErr("PdhAddEnglishCounter " + narrow(path_), static_cast<uint32_t>(rc)));
    }
    return true;
  }

  std::mutex mu_;  // the GPU-counter lock
  std::wstring path_;
  uniqueModule lib_;  // outlives the query, which its close_ closes
  PDH_HQUERY query_ = nullptr;
  PDH_HCOUNTER counter_ = nullptr;
  collectFn collect_ = nullptr;
  closeFn close_ = nullptr;
  arrayFn getArray_ = nullptr;
};

// ---- Closing apps.

std::string exeOfPid(DWORD pid) {
  uniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return "";
  auto image = processImageOf(h.get());
  if (!image) return "";
  std::wstring_view path(*image);
  auto slash = path.find_last_of(L"\\/");
  return lowerName(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// Until App windows and desktop supplies its classifier: visible top-level
// windows, tool windows counted as "tool".
std::vector<appWindowFacts> topLevelWindows() {
  std::vector<appWindowFacts> out;
  ::EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto& list = *reinterpret_cast<std::vector<appWindowFacts>*>(p);
        if (!::IsWindowVisible(w)) return TRUE;
        appWindowFacts f;
        f.hwnd = reinterpret_cast<uint64_t>(w);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(w, &pid);
        f.pid = static_cast<int32_t>(pid);
        f.owner = reinterpret_cast<uint64_t>(::GetWindow(w, GW_OWNER));
        f.kind = (::GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) ? "tool" : "win";
        wchar_t cls[257];
        int n = ::GetClassNameW(w, cls, 257);
        f.cls = narrow(std::wstring_view(cls, n > 0 ? static_cast<size_t>(n) : 0));
        f.exe = exeOfPid(pid);
        list.push_back(std::move(f));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

class winCloser final : public appCloser {
 public:
  explicit winCloser(std::function<std::vector<appWindowFacts>()> lister) : lister_(std::move(lister)) {}
  bool processExists(int32_t pid) override {
    uniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (h) {
      DWORD code = 0;
      return !::GetExitCodeProcess(h.get(), &code) || code == STILL_ACTIVE;
    }
    return ::GetLastError() != ERROR_INVALID_PARAMETER;
  }
  std::optional<int64_t> creationMs(int32_t pid) override {
    uniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h) return std::nullopt;
    FILETIME made, ended, kernel, user;
    if (!::GetProcessTimes(h.get(), &made, &ended, &kernel, &user)) return std::nullopt;
    return unixMs(made);
  }
  std::vector<appWindowFacts> windows() override { return lister_ ? lister_() : topLevelWindows(); }
  std::optional<int32_t> windowPid(uint64_t hwnd) override {
    DWORD pid = 0;
    if (!::GetWindowThreadProcessId(reinterpret_cast<HWND>(hwnd), &pid) || pid == 0) return std::nullopt;
    return static_cast<int32_t>(pid);
  }
  result<void> postClose(uint64_t hwnd) override {
    if (!::PostMessageW(reinterpret_cast<HWND>(hwnd), WM_CLOSE, 0, 0)) return fail(lastErr("PostMessage WM_CLOSE"));
    return {};
  }
  int32_t selfPid() override { return static_cast<int32_t>(::GetCurrentProcessId()); }

 private:
  std::function<std::vector<appWindowFacts>()> lister_;
};

// ---- Speaker through Core Audio.

const GUID clsidDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};

class winSpeaker final : public speakerEndpoint {
 public:
  ~winSpeaker() override {
    // Every interface goes before the apartment does.
    volume_.reset();
    device_.reset();
    enumerator_.reset();
    com_.reset();
  }

  // The Mac reads these words; the log has the step. The speaker is opened
  // for every sample, so each cause is logged once.
  result<void> open() {
    static onceLog notes("speaker: ");
    auto refused = [](const char* step, HRESULT hr, const char* words) {
      // No speaker at all is an answer, not a failure.
      if (hr != HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
        notes.note("open", Error(hrErr(step, static_cast<uint32_t>(FAILED(hr) ? hr : E_POINTER))));
      return fail(words);
    };
    com_.emplace(COINIT_MULTITHREADED);
    if (!com_->ok()) return fail(hrErr("audio COM", com_->code()));
    HRESULT hr = ::CoCreateInstance(clsidDeviceEnumerator, nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                            enumerator_.putVoid());
    if (FAILED(hr) || !enumerator_)
      return refused("CoCreateInstance MMDeviceEnumerator", hr, "Couldn’t open Windows audio devices");
    hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device_.put());
    if (FAILED(hr) || !device_) return refused("GetDefaultAudioEndpoint", hr, "Default speaker not found");
    hr = device_->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume_.putVoid());
    if (FAILED(hr) || !volume_) return refused("Activate IAudioEndpointVolume", hr, "Couldn’t open speaker controls");
    return {};
  }

  result<void> setLevel(float scalar) override {
    HRESULT hr = volume_->SetMasterVolumeLevelScalar(scalar, nullptr);
    if (FAILED(hr)) return fail(hrErr("set volume", hr));
    return {};
  }
  result<void> setMute(bool on) override {
    HRESULT hr = volume_->SetMute(static_cast<BOOL>(on), nullptr);
    if (FAILED(hr)) return fail(hrErr("speaker mute", hr));
    return {};
  }
  result<void> step(bool up) override {
    HRESULT hr = up ? volume_->VolumeStepUp(nullptr) : volume_->VolumeStepDown(nullptr);
    if (FAILED(hr)) return fail(hrErr("volume step", hr));
    return {};
  }
  result<float> level() override {
    float v = 0;
    HRESULT hr = volume_->GetMasterVolumeLevelScalar(&v);
    if (FAILED(hr)) return fail(hrErr("speaker volume", hr));
    return v;
  }
  result<bool> muted() override {
    BOOL m = FALSE;
    HRESULT hr = volume_->GetMute(&m);
    if (FAILED(hr)) return fail(hrErr("speaker mute state", hr));
    return m != FALSE;
  }

 private:
  std::optional<comApartment> com_;
  comPtr<IMMDeviceEnumerator> enumerator_;
  comPtr<IMMDevice> device_;
  comPtr<IAudioEndpointVolume> volume_;
};

}  // namespace

std::unique_ptr<metricsSource> systemMetrics() { return std::make_unique<winMetrics>(); }
std::unique_ptr<gpuCounterSource> systemGPUCounters(std::string_view counterPath) {
  return std::make_unique<winGPUCounters>(widen(counterPath));
}
std::unique_ptr<appCloser> systemAppCloser(std::function<std::vector<appWindowFacts>()> lister) {
  return std::make_unique<winCloser>(std::move(lister));
}

speakerOpener systemSpeaker() {
  return []() -> result<std::unique_ptr<speakerEndpoint>> {
    auto s = std::make_unique<winSpeaker>();
    if (auto r = s->open(); !r) return fail(r.error());
    return std::unique_ptr<speakerEndpoint>(std::move(s));
  };
}

}  // namespace kv
