#include "base/registry.h"

#include <system_error>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"

namespace kv {

bool approvedEnabled(const std::optional<std::string>& value) {
  if (!value || value->empty()) return true;
  return (static_cast<unsigned char>((*value)[0]) & 1) == 0;
}

std::string approvedBytes(bool on, uint64_t fileTime) {
  std::string b(12, '\0');
  b[0] = on ? 2 : 3;
  if (!on)
    for (int i = 0; i < 8; i++) b[4 + i] = static_cast<char>((fileTime >> (8 * i)) & 0xff);
  return b;
}

namespace {

constexpr std::size_t maxRegistryFile = 4 << 20;

// The whole file as an object; a missing or unreadable file is an empty one.
json loadTree(const std::filesystem::path& file) {
  auto text = readFile(file, maxRegistryFile);
  if (!text) return json::object();
  json j = json::parse(*text, nullptr, false);
  return j.is_object() ? j : json::object();
}

result<void> saveTree(const std::filesystem::path& file, const json& tree) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  return writeFileAtomic(file, tree.dump(2) + "\n");
}

bool isUnder(const std::string& key, const std::string& top) {
  return key == top || (key.size() > top.size() && key.compare(0, top.size(), top) == 0 && key[top.size()] == '\\');
}

}  // namespace

std::optional<jsonRegistry::stored> jsonRegistry::read(const std::string& key, const std::string& name) {
  std::lock_guard l(mu_);
  json tree = loadTree(file_);
  auto k = tree.find(asciiLower(key));
  if (k == tree.end() || !k->is_object()) return std::nullopt;
  auto v = k->find(asciiLower(name));
  if (v == k->end() || !v->is_object()) return std::nullopt;
  auto t = v->find("type"), d = v->find("data");
  if (t == v->end() || d == v->end() || !t->is_string() || !d->is_string()) return std::nullopt;
  return stored{t->get<std::string>(), d->get<std::string>()};
}

result<void> jsonRegistry::write(const std::string& key, const std::string& name, const std::string& type,
                                 const std::string& data) {
  std::lock_guard l(mu_);
  json tree = loadTree(file_);
  json& k = tree[asciiLower(key)];
  if (!k.is_object()) k = json::object();
  k[asciiLower(name)] = json{{"type", type}, {"data", data}};
  return saveTree(file_, tree);
}

std::optional<std::string> jsonRegistry::readString(const std::string& key, const std::string& name) {
  auto s = read(key, name);
  if (!s || s->type != "sz") return std::nullopt;
  return s->data;
}

std::optional<uint32_t> jsonRegistry::readDword(const std::string& key, const std::string& name) {
  auto s = read(key, name);
  if (!s || s->type != "dword") return std::nullopt;
  try {
    unsigned long v = std::stoul(s->data);
    if (v > 0xffffffffUL) return std::nullopt;
    return static_cast<uint32_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> jsonRegistry::readBinary(const std::string& key, const std::string& name) {
  auto s = read(key, name);
  if (!s || s->type != "binary") return std::nullopt;
  auto bytes = base64Decode(s->data);
  if (!bytes) return std::nullopt;
  return *bytes;
}

bool jsonRegistry::keyExists(const std::string& key) {
  std::lock_guard l(mu_);
  json tree = loadTree(file_);
  std::string k = asciiLower(key);
  for (auto it = tree.begin(); it != tree.end(); ++it)
    if (isUnder(it.key(), k)) return true;
  return false;
}

result<void> jsonRegistry::writeString(const std::string& key, const std::string& name, const std::string& value) {
  return write(key, name, "sz", value);
}

result<void> jsonRegistry::writeDword(const std::string& key, const std::string& name, uint32_t value) {
  return write(key, name, "dword", std::to_string(value));
}

result<void> jsonRegistry::writeBinary(const std::string& key, const std::string& name, const std::string& bytes) {
  return write(key, name, "binary", base64Encode(bytes));
}

result<void> jsonRegistry::deleteValue(const std::string& key, const std::string& name) {
  std::lock_guard l(mu_);
  json tree = loadTree(file_);
  auto k = tree.find(asciiLower(key));
  if (k == tree.end() || !k->is_object() || !k->contains(asciiLower(name))) return {};
  k->erase(asciiLower(name));
  return saveTree(file_, tree);
}

result<void> jsonRegistry::deleteKey(const std::string& key) {
  std::lock_guard l(mu_);
  json tree = loadTree(file_);
  std::string k = asciiLower(key);
  bool changed = false;
  for (auto it = tree.begin(); it != tree.end();) {
    if (isUnder(it.key(), k)) {
      it = tree.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  return changed ? saveTree(file_, tree) : result<void>{};
}

}  // namespace kv
