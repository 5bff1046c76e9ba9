#include "upkeep/updateplan.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/ascii.h"
#include "base/json.h"

namespace kv {

namespace {

uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

bool readExact(const readAtFn& readAt, uint64_t at, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = readAt(at + got, buf + got, n - got);
    if (!r || *r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

std::optional<uint16_t> peMachine(const readAtFn& readAt, uint64_t size) {
  char dos[64];
  if (size < sizeof dos || !readExact(readAt, 0, dos, sizeof dos)) return std::nullopt;
  if (dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  uint64_t at = le32(dos + 0x3C);
  // The signature and the file header (20 bytes) must lie inside the file.
  char head[24];
  if (at < 4 || at + sizeof head > size || !readExact(readAt, at, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "PE\0\0", 4) != 0) return std::nullopt;
  uint16_t optionalSize = le16(head + 20);
  if (at + sizeof head + optionalSize > size) return std::nullopt;
  return le16(head + 4);
}

std::string planJSON(const updatePlan& p) {
  json moves = json::array();
  for (auto& m : p.Moves) moves.push_back(json{{"Source", m.Source}, {"Target", m.Target}, {"Backup", m.Backup}});
  json j{{"Moves", moves}, {"Executable", p.Executable}, {"Version", p.Version}, {"UI", p.UI}};
  return j.dump();
}

result<updatePlan> parsePlan(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return fail("plan: not a JSON object");
  // Keys match without regard to case, as the plan's other readers do.
  auto field = [&](const json& o, std::string_view name) -> const json* {
    for (auto it = o.begin(); it != o.end(); ++it)
      if (asciiEqualNoCase(it.key(), name)) return &it.value();
    return nullptr;
  };
  auto text_ = [&](const json& o, std::string_view name, std::string& out) -> bool {
    const json* v = field(o, name);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  updatePlan p;
  if (!text_(*j, "Executable", p.Executable) || !text_(*j, "Version", p.Version)) return fail("plan: bad text");
  if (const json* ui = field(*j, "UI"); ui && !ui->is_null()) {
    if (!ui->is_number_integer()) return fail("plan: bad UI");
    p.UI = ui->get<long long>();
  }
  if (const json* m = field(*j, "Moves"); m && !m->is_null()) {
    if (!m->is_array()) return fail("plan: bad Moves");
    for (auto& e : *m) {
      if (!e.is_object()) return fail("plan: bad move");
      updateMove mv;
      if (!text_(e, "Source", mv.Source) || !text_(e, "Target", mv.Target) || !text_(e, "Backup", mv.Backup))
        return fail("plan: bad move");
      p.Moves.push_back(std::move(mv));
    }
  }
  return p;
}

}  // namespace kv
